// Lines that follow "Cannot open <device>: <reason>" and tell the user what
// to do: which serial devices there are, which processes hold the device,
// who may open it. The roots of /dev and /proc are parameters, so that tests
// can hand in a scratch tree.
#pragma once

#include <string>
#include <vector>

struct SystemRoots {
    std::string dev = "/dev";
    std::string proc = "/proc";
};

// The device does not exist: the USB serial devices there are (the names
// under serial/by-id with what they point to, then ttyUSB* and ttyACM*), or
// that there are none, and how to choose one for COM n.
std::vector<std::string> missing_device_hints(int com_number, const SystemRoots& roots = {});

// The device is in use: the processes that hold it open, as far as /proc
// lets us see them, and what to do about a modem manager among them.
std::vector<std::string> busy_device_hints(const std::string& device,
                                           const SystemRoots& roots = {});

// The device may not be opened: its owner, group and mode, and whether
// joining the group would help.
std::vector<std::string> access_hints(const std::string& device);
