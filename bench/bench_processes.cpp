#include "bench_processes.h"

#include "support/ser2net.h"

#include <cmath>
#include <csignal>
#include <ctime>
#include <sys/resource.h>

namespace bench {

namespace fs = std::filesystem;

bool target_boosted = false;
bool target_spins = true;

double now_s() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void sleep_s(double seconds) {
    timespec pause{static_cast<time_t>(seconds), static_cast<long>(std::fmod(seconds, 1.0) * 1e9)};
    nanosleep(&pause, nullptr);
}

// The child's exit code, or -1 when a signal ended it (also the kill at the
// bound) or there was none. cpu_s receives the CPU time it used.
int wait_child(support::Child& child, double bound_s, double& cpu_s) {
    const support::Ending ending = support::wait(child, bound_s);
    cpu_s = ending.cpu_seconds();
    return ending.exit_code() < 0 ? -1 : ending.exit_code();
}

int wait_child(support::Child& child, double bound_s) {
    double cpu_s = 0;
    return wait_child(child, bound_s, cpu_s);
}

// A real target answers on time; the emulated one is a process that the OS
// may wake late, and its line model then counts the delay as line time. A
// higher priority, where the system grants it, keeps that small. flashwire
// itself runs at the normal priority.
constexpr int TARGET_NICE = -10;

void boost(const support::Child& target) {
    target_boosted = setpriority(PRIO_PROCESS, static_cast<id_t>(target.pid), TARGET_NICE) == 0;
}

std::vector<std::string> target_args(const Programs& programs, uint32_t rate, uint32_t buffer,
                                     uint32_t write_us, bool one_wire, bool unpaced) {
    std::vector<std::string> args{programs.target,
                                  "--baud=" + std::to_string(rate),
                                  "--buffer-size=" + std::to_string(buffer),
                                  "--write-time=" + std::to_string(write_us),
                                  "--flash-size=" + std::to_string(FLASH_SIZE),
                                  "--flash-out=flash.bin"};
    if (one_wire) args.emplace_back("--one-wire");
    if (unpaced)
        args.emplace_back("--unpaced");
    else if (target_spins)
        args.emplace_back("--spin");
    args.emplace_back("--timing");
    return args;
}

std::vector<std::string> board_target_args(const Programs& programs, uint32_t rate, bool spin) {
    std::vector<std::string> args{programs.target,
                                  "--baud=" + std::to_string(rate),
                                  "--buffer-size=" + std::to_string(BOARD_BUFFER),
                                  "--write-time=" + std::to_string(BOARD_WRITE_US),
                                  "--flash-size=" + std::to_string(BOARD_FLASH_SIZE),
                                  "--flash-out=flash.bin"};
    if (spin) args.emplace_back("--spin");
    args.emplace_back("--timing");
    return args;
}

// ser2net serving the pty raw ("tcp") or with RFC 2217 at a free port of
// 127.0.0.1, and the port's name for flashwire; no process when it did not
// listen.
support::Child start_ser2net(const std::string& transport, const std::string& pty,
                             const fs::path& dir, std::string& name, bool chardelay) {
#ifdef SER2NET_BIN
    const bool rfc2217 = transport == "rfc2217";
    support::Ser2net server = support::start_ser2net({.program = SER2NET_BIN,
                                                      .device = pty,
                                                      .rfc2217 = rfc2217,
                                                      .chardelay = chardelay,
                                                      .dir = dir,
                                                      .log = dir / "ser2net.log"});
    if (server.port == 0) {
        if (server.process.running()) {
            kill(server.process.pid, SIGTERM);
            wait_child(server.process, 5);
        }
        return {};
    }
    name = server.url(rfc2217);
    return std::move(server.process);
#else
    (void)transport, (void)pty, (void)dir, (void)name, (void)chardelay;
    return {};
#endif
}

} // namespace bench
