// The programs the benchmark runs and how: flashwire, flashwire-unpaced and
// flashwire-target as child processes with a time bound, the target's
// options and priority, and ser2net in front of a target's pty.
#pragma once

#include "bench_config.h"

#include "support/child_process.h"

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct Programs {
    std::string flashwire = FLASHWIRE_BIN;
    std::string unpaced = FLASHWIRE_UNPACED_BIN;
    std::string target = FLASHWIRE_TARGET_BIN;
};

// The monotonic clock, in seconds.
double now_s();
void sleep_s(double seconds);

// The child's exit code, or -1 when a signal ended it (also the kill at the
// bound) or there was none; cpu_s receives the CPU time it used.
int wait_child(support::Child& child, double bound_s, double& cpu_s);
int wait_child(support::Child& child, double bound_s);

// Whether a target could be given a higher priority (see boost).
extern bool target_boosted;
// A microcontroller polls its UART; a target process woken late would count
// its own delay as line time. --no-spin lets it sleep, to compare.
extern bool target_spins;
void boost(const support::Child& target);

// flashwire-target's options for a case of the table (FLASH_SIZE of flash),
// and for the board that /D emulates.
std::vector<std::string> target_args(const Programs& programs, uint32_t rate, uint32_t buffer,
                                     uint32_t write_us, bool one_wire, bool unpaced);
std::vector<std::string> board_target_args(const Programs& programs, uint32_t rate, bool spin);

// ser2net serving the pty raw ("tcp") or with RFC 2217 at a free port of
// 127.0.0.1, and the port's name for flashwire; no process when it did not
// listen.
support::Child start_ser2net(const std::string& transport, const std::string& pty,
                             const std::filesystem::path& dir, std::string& name,
                             bool chardelay = false);

} // namespace bench
