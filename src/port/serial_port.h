// The operating system's serial ports.
#pragma once

#include "port/port.h"

#include <memory>
#include <string>

struct SerialOpen {
    std::unique_ptr<Port> port; // null when the port cannot be opened
    std::string error; // then what to show: "Cannot open /dev/ttyS0: ...", and lines of hints
};

// COM n (1 to 4): the device that FLASHWIRE_COMn names, else the system's
// own port n. Opened for this program alone, its settings saved for close().
SerialOpen open_serial_port(int com_number);
