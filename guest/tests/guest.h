// A QEMU guest that runs flashwire on a real kernel serial driver, served by
// flashwire-target on the host. The guest's /init takes shell commands over
// the virtio console; the device under test is a QEMU chardev socket that a
// relay here joins to flashwire-target's pseudo-terminal for each run. QEMU's
// trace of the emulated device is read once the guest has powered off.
#pragma once

#include "support/child_process.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace guest {

enum class Driver {
    uart8250, // isa-serial, guest /dev/ttyS1
    ftdi,     // usb-serial (an FT232B) behind qemu-xhci, guest /dev/ttyUSB0
};

// Times are seconds of CLOCK_REALTIME, the clock of QEMU's trace.
double realtime_now();

struct RelayedByte {
    double time; // when it reached the host
    uint8_t byte;
};

struct RunResult {
    int exit_code = -1;                  // -1: the guest gave no answer within the bound
    std::vector<std::string> output;     // what the command printed, a line each
    double start = 0;                    // the command was sent
    double end = 0;                      // its answer came back
    std::vector<RelayedByte> from_guest; // bytes the guest sent the target
    std::vector<RelayedByte> to_guest;   // bytes the target sent the guest
    std::string target_log;              // flashwire-target's log, when there was one

    std::string text() const; // the output, lines joined by line feeds
};

struct Target {
    std::vector<std::string> args; // flashwire-target's options
};

// One line of QEMU's trace: "pid@seconds:name arguments".
struct TraceEvent {
    double time;
    std::string name;
    std::string args;
};

class Guest {
  public:
    // Boots the guest, with what the folder files holds (if not empty) added
    // to its root; ready() tells whether /init answered in time. dir holds
    // the trace, the logs and the sockets.
    Guest(Driver driver, const std::filesystem::path& dir, const std::filesystem::path& files = {});
    Guest(const Guest&) = delete;
    Guest& operator=(const Guest&) = delete;
    ~Guest();

    bool ready() const { return is_ready; }
    double boot_seconds() const { return booted_after; }
    const std::string& device() const { return device_path; }
    // What the guest printed outside the answers, for a failure's message.
    const std::string& console_log() const { return stray_lines; }

    // Runs the shell command in the guest. With a target, flashwire-target
    // runs on the host for it, joined to the device under test. progress is
    // called as bytes come from the guest, with the run so far.
    RunResult run(const std::string& command, const std::optional<Target>& target = {},
                  double bound_seconds = 60,
                  const std::function<void(const RunResult&)>& progress = {});

    // A command for QEMU's human monitor ("device_del adapter").
    bool monitor(const std::string& command);

    // Powers the guest off and waits for QEMU to end, so that its trace is
    // complete. Gives QEMU's exit code (-1 when it had to be killed).
    int power_off();
    std::vector<TraceEvent> trace() const;

  private:
    // flashwire-target for a run, its log in log: its pty, opened raw, or -1.
    int start_target(const Target& target, const std::filesystem::path& log,
                     support::Child& process);
    // Passes the bytes between the device and the target's pty (-1: none)
    // until the answer of run id has come and settled, or the deadline.
    void relay(int id, RunResult& result, int& pty, double deadline,
               const std::function<void(const RunResult&)>& progress);
    // Takes the console's lines of the answer; true once its end has come.
    bool take_answer(int id, RunResult& result);
    void from_device(RunResult& result, int pty,
                     const std::function<void(const RunResult&)>& progress);
    // pty becomes -1 once the target has ended.
    void from_target(RunResult& result, int& pty);
    bool take_line(std::string& line);
    bool read_console();
    bool read_console_line(std::string& line, double deadline);

    std::filesystem::path dir;
    Driver driver;
    // QEMU: its standard input (input) is the guest's hvc0, its standard
    // output (output) what the guest prints there.
    support::Child qemu;
    int device_socket = -1;
    std::string console_buffer;
    std::string stray_lines;
    std::string device_path;
    bool is_ready = false;
    double booted_after = 0;
    int run_count = 0;
};

} // namespace guest
