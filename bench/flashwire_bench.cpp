// Runs the real flashwire against flashwire-target over a pseudo-terminal, with
// the target's line model on, and prints one row per case: the bytes on the
// wire each way, the ideal time, flashwire's wall time from start to exit, and
// the share of that time it spent on a CPU. Then the host alone, without line
// pacing on either side, and the accuracy of the target's line model.
#include "bench_image.h"

#include "support/child_process.h"
#include "support/fd_io.h"
#include "support/files.h"
#include "support/pty.h"
#include "support/ser2net.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr double TICK_S = 1 / 18.2;
// The exit routine waits 3 ticks after its last message.
constexpr double EXIT_WAIT_S = 3 * TICK_S;
constexpr uint32_t FLASH_SIZE = 0x40000; // room for the largest image
// Page erase and write of a small microcontroller, per block.
constexpr uint32_t REALISTIC_WRITE_US = 9000;
const std::string INIT_STRING = "Tovu";

constexpr double RATIO_TARGET = 1.02;
constexpr uint32_t RATIO_FROM_SIZE = 64 * 1024;
constexpr double UNPACED_TARGET = 1'000'000;
constexpr double LINE_MODEL_TOLERANCE = 0.01;

struct Case {
    uint32_t rate = 115200;
    uint32_t size = 64 * 1024;
    uint32_t buffer = 256;
    uint32_t write_us = 0;
    bool one_wire = false;
    // Empty: flashwire on the pty itself; "tcp" or "rfc2217": through ser2net
    // serving the pty on 127.0.0.1.
    std::string transport = {};
};

// One kind of pause of the host's line, as the target timed it (ms).
struct Pauses {
    long long count = 0;
    double sum_ms = 0;
    double median_ms = 0;
    double longest_ms = 0;
    double over_1ms_ms = 0; // the sum of the pauses longer than 1 ms
};

struct Run {
    std::string failure;         // empty when the run worked and the flash holds the image
    double shown_elapsed_s = -1; // flashwire's own "Elapsed time" line
    uint64_t host_bytes = 0;
    uint64_t target_bytes = 0;
    uint64_t echo_bytes = 0;
    double wall_s = 0;
    double cpu_s = 0;
    std::string target_log;
    bool timed = false;
    Pauses turn;   // the host acting on a reply of the target's
    Pauses starve; // the line idle in the middle of the host's bytes
};

struct Programs {
    std::string flashwire = FLASHWIRE_BIN;
    std::string unpaced = FLASHWIRE_UNPACED_BIN;
    std::string target = FLASHWIRE_TARGET_BIN;
};

double now_s() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void sleep_s(double seconds) {
    timespec pause{static_cast<time_t>(seconds), static_cast<long>(std::fmod(seconds, 1.0) * 1e9)};
    nanosleep(&pause, nullptr);
}

// stdin from /dev/null, stdout and stderr into output, in dir.
support::Child spawn(const std::vector<std::string>& args, const fs::path& dir,
                     const fs::path& output,
                     const std::vector<std::string>& extra_environment = {}) {
    return support::spawn(args, dir, output, extra_environment);
}

// The child's exit code, or -1 when a signal ended it (also the kill at the
// bound) or there was none. cpu_s receives the CPU time it used.
int wait_child(support::Child& child, double bound_s, double& cpu_s) {
    const support::Ending ending =
        child.running() ? support::wait(child, bound_s) : support::Ending{};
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
bool target_boosted = false;

void boost(const support::Child& target) {
    target_boosted = setpriority(PRIO_PROCESS, static_cast<id_t>(target.pid), TARGET_NICE) == 0;
}

// The pseudo-terminal that flashwire-target announces on its first line.
std::string announced_port(const fs::path& log, double bound_s) {
    return support::announced_port(log, bound_s);
}

// A microcontroller polls its UART; a target process woken late would count
// its own delay as line time. --no-spin lets it sleep, to compare.
bool target_spins = true;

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

std::string expected_flash_failure(const fs::path& dir, const std::vector<uint8_t>& image,
                                   uint32_t flash_size = FLASH_SIZE) {
    std::string flash = bench::read_file(dir / "flash.bin");
    if (flash.size() != flash_size) return "the target saved no flash image";
    for (size_t i = 0; i < flash.size(); ++i) {
        uint8_t want = i < image.size() ? image[i] : 0xFF;
        if (static_cast<uint8_t>(flash[i]) != want) {
            char where[80];
            std::snprintf(where, sizeof where, "the target's flash differs at 0x%05zX", i);
            return where;
        }
    }
    return "";
}

double shown_elapsed(const std::string& output) {
    const std::string label = "Elapsed time: ";
    size_t at = output.find(label);
    return at == std::string::npos ? -1 : std::atof(output.c_str() + at + label.size());
}

// ser2net serving the pty raw ("tcp") or with RFC 2217 at a free port of
// 127.0.0.1, and the port's name for flashwire; no process when it did not
// listen.
support::Child start_ser2net(const std::string& transport, const std::string& pty,
                             const fs::path& dir, std::string& name, bool chardelay = false) {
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

// flashwire-target on its pty, and ser2net in front of it when the case
// goes through the network; port is the name flashwire is given.
struct Peer {
    support::Child target;
    support::Child server;
    std::string port;
    std::string failure;
};

Peer start_peer(const std::vector<std::string>& target_command, const fs::path& dir,
                const std::string& transport) {
    Peer peer;
    peer.target = spawn(target_command, dir, dir / "target.log");
    if (!peer.target.running()) {
        peer.failure = "flashwire-target did not start";
        return peer;
    }
    boost(peer.target);
    peer.port = announced_port(dir / "target.log", 5);
    if (peer.port.empty()) {
        peer.failure = "flashwire-target announced no pty";
    } else if (!transport.empty()) {
        peer.server = start_ser2net(transport, peer.port, dir, peer.port);
        if (!peer.server.running()) peer.failure = "ser2net did not start (is it installed?)";
    }
    if (!peer.failure.empty()) {
        kill(peer.target.pid, SIGKILL);
        wait_child(peer.target, 5);
    }
    return peer;
}

// The byte counts and the pauses of the host's line that the target logged.
bool read_counts(Run& run) {
    unsigned long long host_bytes = 0;
    unsigned long long target_bytes = 0;
    unsigned long long echoes = 0;
    size_t counts = run.target_log.find("line: ");
    bool counted =
        counts != std::string::npos &&
        std::sscanf(run.target_log.c_str() + counts,
                    "line: %llu bytes from the host, %llu bytes to the host, %llu echoes",
                    &host_bytes, &target_bytes, &echoes) == 3;
    run.host_bytes = host_bytes;
    run.target_bytes = target_bytes;
    run.echo_bytes = echoes;
    size_t timing = run.target_log.find("timing: ");
    auto pauses = [&](const char* name, Pauses& p) {
        size_t at = timing == std::string::npos ? timing : run.target_log.find(name, timing);
        return at != std::string::npos &&
               std::sscanf(run.target_log.c_str() + at + std::strlen(name), "%lld/%lf/%lf/%lf/%lf",
                           &p.count, &p.sum_ms, &p.median_ms, &p.longest_ms, &p.over_1ms_ms) == 5;
    };
    run.timed = pauses(" turn ", run.turn) && pauses(" starve ", run.starve);
    return counted;
}

// Why the run does not count, or empty when it worked and the flash holds the image.
std::string failure_of(const Run& run, int host_code, const std::string& host_output,
                       int target_code, bool counted, const fs::path& dir,
                       const std::vector<uint8_t>& image, uint32_t flash_size) {
    if (host_code != 0)
        return "flashwire ended with " + std::to_string(host_code) + ": " + host_output;
    if (host_output.find("CRC: o.k.") == std::string::npos)
        return "flashwire did not confirm the CRC: " + host_output;
    if (target_code != 0) return "flashwire-target ended with " + std::to_string(target_code);
    if (!counted) return "flashwire-target logged no byte counts";
    if (!run.timed) return "flashwire-target logged no timing";
    if (run.target_log.find(": match") == std::string::npos)
        return "the target did not confirm the verify";
    return expected_flash_failure(dir, image, flash_size);
}

// One program-and-verify run of host against the target; the wall time runs
// from just before the host is started to the moment its exit is collected.
Run run_once(const std::string& host, const std::vector<std::string>& target_command, uint32_t rate,
             const std::vector<uint8_t>& image, const fs::path& dir, double bound_s,
             uint32_t flash_size = FLASH_SIZE, const std::string& transport = {}) {
    Run run;
    fs::create_directories(dir);
    bench::write_file(dir / "image.hex", bench::hex_text(image));
    fs::remove(dir / "flash.bin");
    Peer peer = start_peer(target_command, dir, transport);
    if (!peer.failure.empty()) {
        run.failure = peer.failure;
        return run;
    }

    const std::vector<std::string> host_args{host, "/B" + std::to_string(rate),
                                             "/P" + (dir / "image.hex").string(),
                                             "/V" + (dir / "image.hex").string()};
    double start = now_s();
    support::Child flashwire =
        spawn(host_args, dir, dir / "flashwire.out", {"FLASHWIRE_COM1=" + peer.port});
    int host_code = wait_child(flashwire, bound_s, run.cpu_s);
    run.wall_s = now_s() - start;

    int target_code = wait_child(peer.target, 10);
    if (peer.server.running()) {
        kill(peer.server.pid, SIGTERM);
        wait_child(peer.server, 5);
    }
    run.target_log = bench::read_file(dir / "target.log");
    std::string host_output = bench::read_file(dir / "flashwire.out");
    run.shown_elapsed_s = shown_elapsed(host_output);
    const bool counted = read_counts(run);
    run.failure =
        failure_of(run, host_code, host_output, target_code, counted, dir, image, flash_size);
    return run;
}

// What the host must send: one init pass, A5 A5, three CRC checks (A5 06 and
// the two CRC bytes), four device information requests, two streams (command,
// image bytes with 0x13 and 0xA5 as escape pairs, A5 80) and the closing
// sequence. Init passes sent on while the target's answer was on its way are
// not needed, so they are not counted.
uint64_t needed_host_bytes(const std::vector<uint8_t>& image) {
    uint64_t stream = 2 + image.size() + bench::escaped_bytes(image) + 2;
    return (INIT_STRING.size() + 1) + 2 + 3 * 4 + 4 * 2 + 2 * stream + 6;
}

// Every needed byte both ways at the line rate (a one-wire echo is the host's
// own signal and takes no time of its own), a flash write for each program
// block, and the exit routine's wait.
double ideal_s(const Case& c, uint64_t needed_host, uint64_t target_bytes) {
    double byte_s = 10.0 / c.rate;
    uint64_t blocks = (c.size + c.buffer - 1) / c.buffer;
    return static_cast<double>(needed_host + target_bytes) * byte_s +
           static_cast<double>(blocks) * c.write_us * 1e-6 + EXIT_WAIT_S;
}

double cpu_limit(uint32_t rate) {
    return rate <= 9600 ? 0.01 : 0.02;
}

std::string case_name(const Case& c) {
    char name[64];
    std::snprintf(name, sizeof name, "%6u %4uK %5u %5.1f %s", c.rate, c.size / 1024, c.buffer,
                  c.write_us / 1000.0, c.one_wire ? "one" : "two");
    return c.transport.empty() ? name : std::string(name) + " " + c.transport;
}

void print_header() {
    std::printf("%6s %5s %5s %5s %4s %9s %9s %5s %9s %9s %7s %7s %6s %5s %6s %7s %7s %7s %7s  %s\n",
                "baud", "image", "buf", "wr ms", "wire", "host>tgt", "tgt>host", "extra", "ideal s",
                "wall s", "over ms", "wall/id", "CPU", "turns", "med us", "turn ms", "strv ms",
                "stll ms", "-st/id", "targets");
}

// Gives false when a target was missed.
bool print_row(const Case& c, const Run& run, uint64_t needed_host) {
    double ideal = ideal_s(c, needed_host, run.target_bytes);
    double ratio = run.wall_s / ideal;
    double cpu_share = run.cpu_s / run.wall_s;
    bool ratio_ok = c.size < RATIO_FROM_SIZE || ratio <= RATIO_TARGET;
    bool cpu_ok = cpu_share <= cpu_limit(c.rate);
    std::string verdict = ratio_ok && cpu_ok ? "met" : "MISSED:";
    if (!ratio_ok) verdict += " wall/ideal";
    if (!cpu_ok) verdict += " CPU";
    if (c.size < RATIO_FROM_SIZE && cpu_ok) verdict = "met (CPU; wall/ideal not set)";
    long long extra = static_cast<long long>(run.host_bytes) - static_cast<long long>(needed_host);
    // Pauses of over a millisecond: the host or the target process held up
    // while the line model ran on (see the machine's figures at the end).
    double stalls_s = (run.turn.over_1ms_ms + run.starve.over_1ms_ms) / 1000;
    std::printf(
        "%s %9llu %9llu %5lld %9.3f %9.3f %7.0f %7.4f %5.2f%% %5lld %6.0f %7.0f %7.0f %7.0f "
        "%7.4f  %s\n",
        case_name(c).c_str(), static_cast<unsigned long long>(run.host_bytes),
        static_cast<unsigned long long>(run.target_bytes), extra, ideal, run.wall_s,
        1000 * (run.wall_s - ideal), ratio, 100 * cpu_share, run.turn.count,
        1000 * run.turn.median_ms, run.turn.sum_ms, run.starve.sum_ms, 1000 * stalls_s,
        (run.wall_s - stalls_s) / ideal, verdict.c_str());
    std::fflush(stdout);
    return ratio_ok && cpu_ok;
}

// Ideal wall time of a case at a guess of the target's bytes, for the bound.
double bound_for(const Case& c) {
    double bytes = 2.0 * c.size * 1.02 + 200 + 2.0 * c.size / c.buffer;
    return 3 * (bytes * 10.0 / c.rate + c.size / c.buffer * c.write_us * 1e-6) + 30;
}

std::vector<Case> chosen_cases(bool full) {
    std::vector<Case> cases;
    if (full) {
        for (uint32_t rate : {9600u, 38400u, 115200u})
            for (uint32_t size : {16u * 1024, 64u * 1024, 256u * 1024})
                for (uint32_t buffer : {64u, 256u, 1024u})
                    for (uint32_t write_us : {0u, REALISTIC_WRITE_US})
                        for (bool one_wire : {false, true})
                            cases.push_back(Case{rate, size, buffer, write_us, one_wire});
        return cases;
    }
    // One dimension at a time around a base case, then the corners where the
    // host does most per byte: the smallest blocks with flash writes on a
    // one-wire line, at the fastest and at the slowest rate.
    const Case base;
    cases.push_back(base);
    for (uint32_t rate : {38400u, 9600u}) {
        Case c = base;
        c.rate = rate;
        cases.push_back(c);
    }
    for (uint32_t size : {16u * 1024, 256u * 1024}) {
        Case c = base;
        c.size = size;
        cases.push_back(c);
    }
    for (uint32_t buffer : {64u, 1024u}) {
        Case c = base;
        c.buffer = buffer;
        cases.push_back(c);
    }
    Case written = base;
    written.write_us = REALISTIC_WRITE_US;
    cases.push_back(written);
    Case one_wire = base;
    one_wire.one_wire = true;
    cases.push_back(one_wire);
    cases.push_back(Case{115200, 64 * 1024, 64, REALISTIC_WRITE_US, true});
    cases.push_back(Case{9600, 16 * 1024, 64, REALISTIC_WRITE_US, true});
    return cases;
}

// The fastest of repeat runs, or the first that failed.
template <typename RunOne> Run fastest_of(int repeat, RunOne run_one) {
    Run run;
    for (int k = 0; k < repeat && run.failure.empty(); ++k) {
        Run next = run_one();
        if (k == 0 || !next.failure.empty() || next.wall_s < run.wall_s) run = next;
    }
    return run;
}

// Gives false when a run failed; targets missed is set when one was.
bool run_table(const Programs& programs, const std::vector<Case>& cases, int repeat,
               const fs::path& work, bool& targets_missed) {
    std::printf("flashwire against flashwire-target over a pty, line model on, program and verify "
                "of random data; bytes counted by the target%s\n",
                repeat > 1 ? (", the fastest of " + std::to_string(repeat) + " runs").c_str() : "");
    print_header();
    bool all_ran = true;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::vector<uint8_t> image = bench::random_image(c.size, c.size);
        fs::path dir = work / ("case" + std::to_string(i));
        Run run = fastest_of(repeat, [&] {
            return run_once(programs.flashwire,
                            target_args(programs, c.rate, c.buffer, c.write_us, c.one_wire, false),
                            c.rate, image, dir, bound_for(c), FLASH_SIZE, c.transport);
        });
        if (!run.failure.empty()) {
            std::printf("%s  FAILED: %s\n", case_name(c).c_str(), run.failure.c_str());
            std::fflush(stdout);
            all_ran = false;
            continue;
        }
        if (!print_row(c, run, needed_host_bytes(image))) targets_missed = true;
        fs::remove_all(dir);
    }
    std::printf("columns: host>tgt and tgt>host are the bytes the target counted (its own replies, "
                "without one-wire echoes); extra: init bytes the host sent while the answer to its "
                "first pass was on its way; ideal: needed bytes both ways at the line rate + a "
                "flash write per block + the exit routine's 3 ticks (it lasts 2 to 3); over: wall "
                "- ideal; CPU: flashwire's user + system time / wall time. As the target timed "
                "the host's line: turns: pauses while the host had a reply of the target's to act "
                "on (each block's acknowledgement, each answer), med us their median, turn ms "
                "their sum; strv ms: pauses in the middle of the host's bytes; stll ms: the sum of "
                "the pauses of both kinds that lasted over 1 ms; -st/id: (wall - stll) / ideal, "
                "the ratio without them\n");
    return all_ran;
}

// The target's log time of the last line before the first line that holds
// anchor and that itself starts with text; -1 if there is none.
double log_time_before(const std::string& log, const std::string& anchor, const std::string& text) {
    size_t end = log.find(anchor);
    if (end == std::string::npos) return -1;
    double seconds = -1;
    size_t line = 0;
    while (line < end) {
        size_t next = log.find('\n', line);
        if (next == std::string::npos || next > end) break;
        double stamp = 0;
        int text_at = 0;
        if (std::sscanf(log.c_str() + line, "[ %lf] %n", &stamp, &text_at) == 1 && text_at > 0 &&
            log.compare(line + static_cast<size_t>(text_at), text.size(), text) == 0)
            seconds = stamp;
        line = next + 1;
    }
    return seconds;
}

double log_time(const std::string& log, const std::string& text) {
    size_t at = log.find(text);
    if (at == std::string::npos) return -1;
    size_t line = log.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    double seconds = -1;
    if (std::sscanf(log.c_str() + line, "[ %lf]", &seconds) != 1) return -1;
    return seconds;
}

bool run_unpaced(const Programs& programs, uint32_t size, const fs::path& work,
                 bool& targets_missed) {
    const uint32_t buffer = 1024;
    std::vector<uint8_t> image = bench::random_image(size, size);
    Run run = run_once(programs.unpaced, target_args(programs, 115200, buffer, 0, false, true),
                       115200, image, work / "unpaced", 60);
    std::printf("\nunpaced: the same program with its wire clock off against flashwire-target "
                "--unpaced (no line model, no write time), %u KiB, buffer %u\n",
                size / 1024, buffer);
    if (!run.failure.empty()) {
        std::printf("  FAILED: %s\n", run.failure.c_str());
        return false;
    }
    // From the check before the program pass to the verify's end: both HEX
    // loads, both streams and every block handshake, without start and exit.
    double from = log_time_before(run.target_log, "] program 0x", "crc check");
    double to = log_time(run.target_log, "verify 0x");
    double data_s = to - from;
    double data_bytes = 2.0 * size;
    double per_second = data_s > 0 ? data_bytes / data_s : 0;
    bool ok = per_second >= UNPACED_TARGET;
    if (!ok) targets_missed = true;
    std::printf("  data phase %.3f s for %.0f data bytes (%llu bytes from the host in the whole "
                "run, wall %.3f s): %.0f data bytes/s, %.0f CPU ns per host byte  %s\n",
                data_s, data_bytes, static_cast<unsigned long long>(run.host_bytes), run.wall_s,
                per_second, run.cpu_s * 1e9 / static_cast<double>(run.host_bytes),
                ok ? "met (>= 1,000,000/s)" : "MISSED (< 1,000,000/s)");
    fs::remove_all(work / "unpaced");
    return true;
}

// Writes everything, waiting while the pty is full; false past the bound.
bool write_all(int fd, const uint8_t* bytes, size_t count, double bound_s) {
    return support::write_all(fd, bytes, count, bound_s);
}

// The next byte from fd, or -1 past the bound.
int read_byte(int fd, double bound_s) {
    double end = now_s() + bound_s;
    for (;;) {
        uint8_t byte;
        if (read(fd, &byte, 1) == 1) return byte;
        double left = end - now_s();
        if (left <= 0) return -1;
        pollfd in{fd, POLLIN, 0};
        poll(&in, 1, static_cast<int>(left * 1000) + 1);
    }
}

// Plays the host by hand: wakes the target, opens a verify stream and sends
// data_bytes of 0xFF (the erased flash) and A5 80 at once; the line model
// should answer after (data_bytes + 3) byte times: the stream, A5 80 and the
// answer itself.
bool check_line_model(const Programs& programs, uint32_t rate, uint32_t data_bytes,
                      const fs::path& work, bool& targets_missed) {
    fs::path dir = work / ("line" + std::to_string(rate));
    fs::create_directories(dir);
    support::Child target =
        spawn(target_args(programs, rate, 256, 0, false, false), dir, dir / "target.log");
    if (target.running()) boost(target);
    std::string port = target.running() ? announced_port(dir / "target.log", 5) : "";
    int fd = port.empty() ? -1 : support::open_raw(port, O_NONBLOCK);
    const std::vector<uint8_t> wake{'T', 'o', 'v', 'u', 0xFF};
    const std::vector<uint8_t> verify{0xA5, 0x07};
    std::vector<uint8_t> stream(data_bytes, 0xFF);
    stream.push_back(0xA5);
    stream.push_back(0x80);
    const std::vector<uint8_t> closing{0xA5, 0x80, 0xA5, 0xA5, 0xA5, 0x05};
    bool ok = fd >= 0 && write_all(fd, wake.data(), wake.size(), 5) && read_byte(fd, 5) == 0xA6 &&
              write_all(fd, verify.data(), verify.size(), 5) && read_byte(fd, 5) == 0xA9;
    double model_s = (data_bytes + 3) * 10.0 / rate;
    double measured_s = 0;
    int answer = -1;
    if (ok) {
        double start = now_s();
        ok = write_all(fd, stream.data(), stream.size(), 2 * model_s + 5);
        answer = ok ? read_byte(fd, 2 * model_s + 5) : -1;
        measured_s = now_s() - start;
        ok = answer == 0xAA;
        write_all(fd, closing.data(), closing.size(), 5);
    }
    if (fd >= 0) close(fd);
    if (target.running() && wait_child(target, 5) != 0) ok = false;
    if (!ok) {
        std::printf("  %6u bit/s: FAILED (answer %d)\n", rate, answer);
        return false;
    }
    double error = measured_s / model_s - 1;
    bool within = std::fabs(error) <= LINE_MODEL_TOLERANCE;
    if (!within) targets_missed = true;
    std::printf("  %6u bit/s: %u bytes to the target and its answer: arithmetic %.4f s, measured "
                "%.4f s (%+.3f%%)  %s\n",
                rate, data_bytes + 2, model_s, measured_s, 100 * error,
                within ? "met (within 1%)" : "MISSED (beyond 1%)");
    std::fflush(stdout);
    fs::remove_all(dir);
    return true;
}

// The median, mean, 99th percentile and largest of a set of times.
struct Spread {
    double median = 0;
    double mean = 0;
    double p99 = 0;
    double longest = 0;
};

Spread spread_of(std::vector<double> values) {
    Spread spread;
    if (values.empty()) return spread;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double v : values)
        sum += v;
    spread.median = values[values.size() / 2];
    spread.mean = sum / static_cast<double>(values.size());
    spread.p99 = values[values.size() * 99 / 100];
    spread.longest = values.back();
    return spread;
}

// What the OS adds to every block handshake: a byte through a pty to another
// process and back, each side woken from poll() after a pause as long as a
// block, as in a transfer (a CPU that went idle meanwhile wakes slower). The
// line model cannot tell it from the host's own reaction time.
// A process that sends back every byte that comes on its standard input,
// the master side of a pty.
support::Child start_echo(int master) {
    return support::start_child(
        [] {
            uint8_t byte;
            while (read(STDIN_FILENO, &byte, 1) == 1 && write(STDIN_FILENO, &byte, 1) == 1) {
            }
            _exit(0);
        },
        master);
}

void measure_round_trip(int count, double pause_s) {
    support::PtyPair pty({.open_slave = false});
    if (!pty.ok()) {
        std::printf("  no pty for the round trip: %s\n", pty.error.c_str());
        return;
    }
    int slave = open(pty.name.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0 || !support::make_raw(slave)) {
        std::printf("  cannot open the pty for the round trip: %s\n", std::strerror(errno));
        if (slave >= 0) close(slave);
        return;
    }
    support::Child echo = start_echo(pty.master);
    pty.close_master();
    std::vector<double> trips;
    for (int i = 0; i < count && echo.running(); ++i) {
        sleep_s(pause_s);
        uint8_t byte = static_cast<uint8_t>(i);
        double start = now_s();
        if (write(slave, &byte, 1) != 1) break;
        pollfd in{slave, POLLIN, 0};
        if (poll(&in, 1, 1000) != 1 || read(slave, &byte, 1) != 1) break;
        trips.push_back(now_s() - start);
    }
    close(slave);
    if (echo.running()) {
        kill(echo.pid, SIGKILL);
        wait_child(echo, 5);
    }
    if (trips.empty()) {
        std::printf("  the round trip failed\n");
        return;
    }
    Spread spread = spread_of(trips);
    std::printf("  %zu round trips %.0f ms apart: median %.0f us, mean %.0f us, 99th percentile "
                "%.0f us, longest %.1f ms\n",
                trips.size(), pause_s * 1e3, spread.median * 1e6, spread.mean * 1e6,
                spread.p99 * 1e6, spread.longest * 1e3);
}

// What one wake-up costs here: a process that only sleeps and wakes rate
// times a second. On a virtual machine this, not the work done after waking,
// is most of a waiting program's CPU time.
void measure_wake_cost(int rate, double seconds) {
    support::Child sleeper = support::start_child([rate, seconds] {
        timespec at{};
        clock_gettime(CLOCK_MONOTONIC, &at);
        int count = static_cast<int>(rate * seconds);
        for (int i = 0; i < count; ++i) {
            at.tv_nsec += 1'000'000'000 / rate;
            if (at.tv_nsec >= 1'000'000'000) {
                at.tv_nsec -= 1'000'000'000;
                ++at.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        }
        _exit(0);
    });
    double cpu = 0;
    if (!sleeper.running() || wait_child(sleeper, seconds + 10, cpu) != 0) {
        std::printf("  the sleeper failed\n");
        return;
    }
    std::printf("  a process that only sleeps and wakes %d times a second: %.2f%% of a CPU, "
                "%.0f us a wake-up\n",
                rate, 100 * cpu / seconds, cpu / (rate * seconds) * 1e6);
}

// How much of its time a process on this machine loses to stalls it has no
// part in: one that never sleeps sees the clock jump; one that sleeps wakes
// late. On a virtual machine whose CPUs the host shares out, both stalls hit
// any step of a run, and a block handshake has a step on each side.
void measure_stalls(double spin_s, int sleeps, double sleep_s_each) {
    double start = now_s();
    double last = start;
    double lost = 0;
    double longest = 0;
    int gaps = 0;
    while (last - start < spin_s) {
        double now = now_s();
        if (now - last > 1e-3) {
            ++gaps;
            lost += now - last;
            longest = std::max(longest, now - last);
        }
        last = now;
    }
    std::printf("  a process that never sleeps, %.1f s: %d stalls of over 1 ms, %.1f%% of the time "
                "lost, the longest %.1f ms\n",
                spin_s, gaps, 100 * lost / (last - start), longest * 1e3);
    std::vector<double> late;
    for (int i = 0; i < sleeps; ++i) {
        double due = now_s() + sleep_s_each;
        sleep_s(sleep_s_each);
        late.push_back(now_s() - due);
    }
    Spread spread = spread_of(late);
    std::printf("  %d sleeps of %.0f ms: woken late by %.0f us at the median, %.0f us on average, "
                "the longest %.1f ms\n",
                sleeps, sleep_s_each * 1e3, spread.median * 1e6, spread.mean * 1e6,
                spread.longest * 1e3);
}

// The board that /D emulates, which is also flashwire-target's default: a
// small 8-bit microcontroller with 32 KiB of flash, less its bootloader.
constexpr uint32_t BOARD_BUFFER = 128;
constexpr uint32_t BOARD_WRITE_US = 9000;
constexpr uint32_t BOARD_FLASH_SIZE = 0x7E00;
constexpr uint32_t BOARD_IMAGE_SIZE = 30000;
constexpr uint32_t SMOKE_IMAGE_SIZE = 2048;
constexpr uint32_t BOARD_RATE = 115200;
constexpr double BUILTIN_WALL_TOLERANCE = 0.01;
constexpr double BUILTIN_CPU_TOLERANCE = 0.005; // of a core, above the real path's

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

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// flashwire against its built-in target (/D): one process, no pty. Its flash
// is gone with it, so flashwire's own verify and CRC checks are the proof.
Run run_builtin(const Programs& programs, uint32_t rate, const std::vector<uint8_t>& image,
                const fs::path& dir, double bound_s) {
    Run run;
    fs::create_directories(dir);
    bench::write_file(dir / "image.hex", bench::hex_text(image));
    const std::vector<std::string> args{programs.flashwire, "/D", "/B" + std::to_string(rate),
                                        "/P" + (dir / "image.hex").string(),
                                        "/V" + (dir / "image.hex").string()};
    double start = now_s();
    support::Child flashwire = spawn(args, dir, dir / "flashwire.out");
    int code = wait_child(flashwire, bound_s, run.cpu_s);
    run.wall_s = now_s() - start;
    std::string output = bench::read_file(dir / "flashwire.out");
    run.shown_elapsed_s = shown_elapsed(output);
    if (code != 0)
        run.failure = "flashwire /D ended with " + std::to_string(code) + ": " + output;
    else if (output.find("CRC: o.k.") == std::string::npos)
        run.failure = "flashwire /D did not confirm the CRC: " + output;
    else if (count_of(output, " successful") != 2)
        run.failure = "flashwire /D did not program and verify: " + output;
    return run;
}

// /D is meant to take the time of a real line: for each rate, the same image
// through the real path and through /D, and how far apart they are.
bool run_builtin_table(const Programs& programs, const std::vector<uint32_t>& rates, uint32_t size,
                       int repeat, const fs::path& work, bool& targets_missed) {
    std::printf("\n/D beside the real path: flashwire /D, and flashwire against flashwire-target "
                "(%s) on a pty, the same board (buffer %u, %.0f ms write time per block, flash "
                "0x%X, two-wire); program and verify of %u random bytes%s\n",
                target_spins ? "--spin" : "sleeping between bytes", BOARD_BUFFER,
                BOARD_WRITE_US / 1000.0, BOARD_FLASH_SIZE, size,
                repeat > 1 ? (", the fastest of " + std::to_string(repeat) + " runs").c_str() : "");
    std::printf("%6s %9s %9s %8s %8s %8s %8s %8s %8s  %s\n", "baud", "real s", "/D s", "/D:real",
                "real El", "/D El", "real CPU", "/D CPU", "CPU diff", "targets");
    std::fflush(stdout);
    const std::vector<uint8_t> image = bench::random_image(size, size);
    bool all_ran = true;
    for (uint32_t rate : rates) {
        const double bound = bound_for(Case{rate, size, BOARD_BUFFER, BOARD_WRITE_US, false});
        const fs::path dir = work / ("builtin" + std::to_string(rate));
        Run real = fastest_of(repeat, [&] {
            return run_once(programs.flashwire, board_target_args(programs, rate, target_spins),
                            rate, image, dir / "real", bound, BOARD_FLASH_SIZE);
        });
        Run builtin = fastest_of(
            repeat, [&] { return run_builtin(programs, rate, image, dir / "d", bound); });
        if (!real.failure.empty() || !builtin.failure.empty()) {
            std::printf("%6u  FAILED: %s\n", rate,
                        (!real.failure.empty() ? real.failure : builtin.failure).c_str());
            std::fflush(stdout);
            all_ran = false;
            continue;
        }
        const double ratio = builtin.wall_s / real.wall_s;
        const double real_cpu = real.cpu_s / real.wall_s;
        const double builtin_cpu = builtin.cpu_s / builtin.wall_s;
        const bool wall_ok = std::fabs(ratio - 1) <= BUILTIN_WALL_TOLERANCE;
        const bool cpu_ok = builtin_cpu - real_cpu <= BUILTIN_CPU_TOLERANCE;
        std::string verdict = wall_ok && cpu_ok ? "met" : "MISSED:";
        char why[80];
        if (!wall_ok) {
            std::snprintf(why, sizeof why, " wall (/D %+.2f%%)", 100 * (ratio - 1));
            verdict += why;
        }
        if (!cpu_ok) {
            std::snprintf(why, sizeof why, " CPU (/D %+.2f%% of a core)",
                          100 * (builtin_cpu - real_cpu));
            verdict += why;
        }
        if (!wall_ok || !cpu_ok) targets_missed = true;
        std::printf("%6u %9.3f %9.3f %8.4f %8.2f %8.2f %7.2f%% %7.2f%% %+7.2f%%  %s\n", rate,
                    real.wall_s, builtin.wall_s, ratio, real.shown_elapsed_s,
                    builtin.shown_elapsed_s, 100 * real_cpu, 100 * builtin_cpu,
                    100 * (builtin_cpu - real_cpu), verdict.c_str());
        std::fflush(stdout);
        fs::remove_all(dir);
    }
    std::printf("columns: real s and /D s: flashwire's wall time from its start to its exit; "
                "/D:real their ratio; real El and /D El: the Elapsed time flashwire printed (in "
                "ticks of 55 ms); CPU: flashwire's user + system time / wall time, as a share of "
                "one core (/D's includes its emulated target), CPU diff /D's minus the real "
                "path's. Targets: /D's wall within 1%% of the real path's, and /D's CPU at most "
                "0.5%% of a core above it\n");
    return all_ran;
}

// One board of a production line: a flashwire-target on its own pty and a
// flashwire that reaches it through FLASHWIRE_COM1.
struct Board {
    fs::path dir;
    support::Child target;
    support::Child host;
    double start_s = 0;
    double wall_s = 0;
    double cpu_s = 0;
    double target_cpu_s = 0;
    int host_code = -1;
    int target_code = -1;
    std::string failure;
};

int code_of(const support::Ending& ending) {
    return ending.exit_code() < 0 ? -1 : ending.exit_code();
}

// Collects every host as it ends, and the targets that end meanwhile; past
// the bound the hosts still running are killed.
void collect_hosts(std::vector<Board>& boards, double bound_s) {
    std::vector<support::Child*> children;
    for (Board& board : boards)
        for (support::Child* child : {&board.host, &board.target})
            if (child->running()) children.push_back(child);
    auto hosts_running = [&] {
        for (const Board& board : boards)
            if (board.host.running()) return true;
        return false;
    };
    bool overdue = false;
    while (hosts_running()) {
        const support::Ended ended = support::wait_any(children, overdue ? 10 : bound_s);
        if (ended.child == nullptr) {
            // Past the bound: the hosts still running are killed, and a
            // host that does not end even then is given up.
            if (overdue) break;
            overdue = true;
            for (const Board& board : boards)
                if (board.host.running()) kill(board.host.pid, SIGKILL);
            continue;
        }
        for (Board& board : boards) {
            if (ended.child == &board.host) {
                board.wall_s = now_s() - board.start_s;
                board.cpu_s = ended.ending.cpu_seconds();
                board.host_code = code_of(ended.ending);
            } else if (ended.child == &board.target) {
                board.target_cpu_s = ended.ending.cpu_seconds();
                board.target_code = code_of(ended.ending);
            }
        }
    }
}

// Starts the board's target in a fresh folder with the image's HEX file.
void start_board_target(const Programs& programs, Board& board, const std::vector<uint8_t>& image,
                        const fs::path& dir) {
    board.dir = dir;
    fs::create_directories(board.dir);
    bench::write_file(board.dir / "image.hex", bench::hex_text(image));
    fs::remove(board.dir / "flash.bin");
    board.target =
        spawn(board_target_args(programs, BOARD_RATE, false), board.dir, board.dir / "target.log");
    if (board.target.running()) boost(board.target);
}

// Once the hosts have ended: the targets' ends, and why a board failed.
void check_board(Board& board, bool host_started, const std::vector<uint8_t>& image) {
    if (board.target.running()) {
        // A target whose host never started or was killed may still wait
        // for the init string.
        if (!host_started || board.host_code < 0) kill(board.target.pid, SIGTERM);
        board.target_code = wait_child(board.target, 10, board.target_cpu_s);
    }
    if (!board.failure.empty()) return;
    const std::string output = bench::read_file(board.dir / "flashwire.out");
    if (board.host_code != 0)
        board.failure = "flashwire ended with " + std::to_string(board.host_code) + ": " + output;
    else if (output.find("CRC: o.k.") == std::string::npos)
        board.failure = "flashwire did not confirm the CRC: " + output;
    else if (board.target_code != 0)
        board.failure = "flashwire-target ended with " + std::to_string(board.target_code);
    else
        board.failure = expected_flash_failure(board.dir, image, BOARD_FLASH_SIZE);
}

// count sessions at once, the same image each: every target listens before
// the first host starts, then the hosts start one right after the other.
std::vector<Board> run_boards(const Programs& programs, uint32_t count,
                              const std::vector<uint8_t>& image, const fs::path& work,
                              double bound_s) {
    std::vector<Board> boards(count);
    for (uint32_t i = 0; i < count; ++i)
        start_board_target(programs, boards[i], image, work / ("board" + std::to_string(i + 1)));
    std::vector<std::string> ports(count);
    for (uint32_t i = 0; i < count; ++i)
        if (boards[i].target.running()) ports[i] = announced_port(boards[i].dir / "target.log", 10);
    for (uint32_t i = 0; i < count; ++i) {
        Board& board = boards[i];
        if (ports[i].empty()) {
            board.failure = "flashwire-target announced no pty";
            continue;
        }
        const std::string hex = (board.dir / "image.hex").string();
        board.start_s = now_s();
        board.host =
            spawn({programs.flashwire, "/B" + std::to_string(BOARD_RATE), "/P" + hex, "/V" + hex},
                  board.dir, board.dir / "flashwire.out", {"FLASHWIRE_COM1=" + ports[i]});
    }
    collect_hosts(boards, bound_s);
    for (uint32_t i = 0; i < count; ++i)
        check_board(boards[i], !ports[i].empty(), image);
    return boards;
}

// Gives false when a board's session failed.
bool report_failures(const std::vector<Board>& boards) {
    bool all_ran = true;
    for (size_t i = 0; i < boards.size(); ++i) {
        if (boards[i].failure.empty()) continue;
        std::printf("  board %zu FAILED: %s (files in %s)\n", i + 1, boards[i].failure.c_str(),
                    boards[i].dir.c_str());
        all_ran = false;
    }
    std::fflush(stdout);
    return all_ran;
}

// A production line: does a board take longer when others are flashed at
// the same time, and what does each flashwire cost the machine?
bool run_board_table(const Programs& programs, uint32_t count, uint32_t size,
                     const fs::path& work) {
    const char* plural = count == 1 ? "" : "s";
    std::printf("\nboards: %u session%s at once, each flashwire (FLASHWIRE_COM1 set to its own "
                "pty) against its own flashwire-target (sleeping between bytes), the default "
                "board (buffer %u, %.0f ms write time per block, flash 0x%X, two-wire) at %u "
                "bit/s; program and verify of the same %u random bytes; one board alone first\n",
                count, plural, BOARD_BUFFER, BOARD_WRITE_US / 1000.0, BOARD_FLASH_SIZE, BOARD_RATE,
                size);
    std::fflush(stdout);
    const std::vector<uint8_t> image = bench::random_image(size, size);
    const double bound =
        bound_for(Case{BOARD_RATE, size, BOARD_BUFFER, BOARD_WRITE_US, false}) * (1 + count / 8.0);
    const std::vector<Board> alone = run_boards(programs, 1, image, work / "alone", bound);
    if (!report_failures(alone)) return false;
    std::printf("  one board alone: wall %.3f s, CPU %.2f%% of a core (its target %.2f%%)\n",
                alone[0].wall_s, 100 * alone[0].cpu_s / alone[0].wall_s,
                100 * alone[0].target_cpu_s / alone[0].wall_s);
    std::fflush(stdout);
    fs::remove_all(work / "alone");

    const std::vector<Board> boards = run_boards(programs, count, image, work / "boards", bound);
    if (!report_failures(boards)) return false;
    size_t slowest = 0;
    double fastest_s = boards[0].wall_s;
    double cpu_sum = 0;
    double cpu_highest = 0;
    double target_cpu_sum = 0;
    for (size_t i = 0; i < boards.size(); ++i) {
        if (boards[i].wall_s > boards[slowest].wall_s) slowest = i;
        fastest_s = std::min(fastest_s, boards[i].wall_s);
        const double share = boards[i].cpu_s / boards[i].wall_s;
        cpu_sum += share;
        cpu_highest = std::max(cpu_highest, share);
        target_cpu_sum += boards[i].target_cpu_s / boards[i].wall_s;
    }
    const double n = static_cast<double>(boards.size());
    std::printf("  %u board%s at once: the slowest wall %.3f s (board %zu), the fastest %.3f s; "
                "slowest / alone %.4f; CPU per board %.2f%% of a core on average, %.2f%% the "
                "highest (the targets %.2f%% each); every flash equals the image\n",
                count, plural, boards[slowest].wall_s, slowest + 1, fastest_s,
                boards[slowest].wall_s / alone[0].wall_s, 100 * cpu_sum / n, 100 * cpu_highest,
                100 * target_cpu_sum / n);
    std::fflush(stdout);
    fs::remove_all(work / "boards");
    return true;
}

const char* const USAGE =
    R"(Usage: flashwire-bench [--full | --smoke] [--builtin] [--boards=N] [CASE OPTIONS]
Measures build/flashwire against build/flashwire-target over a pseudo-terminal.
  (none)        a subset that varies one dimension at a time around 115200 bit/s,
                64 KiB, buffer 256, no write time, two-wire (about 7 minutes)
  --full        every combination of 9600/38400/115200 bit/s, 16/64/256 KiB,
                buffer 64/256/1024, write time 0/9 ms, two-/one-wire (3.5 hours)
  --smoke       two small cases, a small unpaced run, a short line model check,
                a small /D pair at 115200 bit/s and two boards at once, to see
                that it all works (seconds)
  --network     through ser2net on 127.0.0.1, raw (tcp://) and RFC 2217
                (rfc2217://), beside the pty, at 115200 and 38400 bit/s, then
                a byte's round trip through ser2net (about 3 minutes)
  --builtin     flashwire /D beside the real path, the same 30000-byte image on
                the same board, at 9600, 38400 and 115200 bit/s (about 3 minutes)
  --boards=N    N sessions at once, each against its own flashwire-target on its
                own pty, after one board alone: the slowest board's wall time
                against the lone one's, and each flashwire's CPU time
  --repeat=N    run every case N times and show the fastest run (default 1)
  --no-spin     let flashwire-target sleep between bytes instead of polling the
                line without pause; its own late wake-ups then count as line time
--network, --builtin and --boards run instead of the subset; with --full or a case option
they run after it.
Case options run the one case they describe (the rest from the base case):
  --rate=N  --size-kib=N  --buffer=N  --write-us=N  --one-wire
The exit status is 0 when every run worked, whether or not targets were met.
)";

bool number_option(const char* arg, const char* name, uint32_t& value) {
    size_t length = std::strlen(name);
    if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
    value = static_cast<uint32_t>(std::strtoul(arg + length + 1, nullptr, 10));
    return true;
}

struct Options {
    bool full = false;
    bool smoke = false;
    bool single = false; // a case option was given: that case alone
    bool builtin = false;
    bool network = false;
    uint32_t boards = 0;
    uint32_t repeat = 1;
    Case one;
};

// -1 when the command line is right; otherwise the exit status, the help or
// the usage printed.
int parse_options(int argc, char** argv, Options& o) {
    bool boards_given = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        uint32_t kib = 0;
        if (std::strcmp(arg, "--full") == 0) {
            o.full = true;
        } else if (std::strcmp(arg, "--smoke") == 0) {
            o.smoke = true;
        } else if (std::strcmp(arg, "--builtin") == 0) {
            o.builtin = true;
        } else if (std::strcmp(arg, "--network") == 0) {
            o.network = true;
        } else if (std::strcmp(arg, "--no-spin") == 0) {
            target_spins = false;
        } else if (std::strcmp(arg, "--one-wire") == 0) {
            o.one.one_wire = o.single = true;
        } else if (number_option(arg, "--rate", o.one.rate) ||
                   number_option(arg, "--buffer", o.one.buffer) ||
                   number_option(arg, "--write-us", o.one.write_us)) {
            o.single = true;
        } else if (number_option(arg, "--repeat", o.repeat)) {
        } else if (number_option(arg, "--boards", o.boards)) {
            boards_given = true;
        } else if (number_option(arg, "--size-kib", kib)) {
            o.one.size = kib * 1024;
            o.single = true;
        } else {
            std::fputs(USAGE, std::strcmp(arg, "--help") == 0 ? stdout : stderr);
            return std::strcmp(arg, "--help") == 0 ? 0 : 2;
        }
    }
    if (o.repeat == 0 || o.repeat > 100 || (boards_given && (o.boards == 0 || o.boards > 1000)) ||
        (o.single &&
         (o.one.rate == 0 || o.one.buffer == 0 || o.one.size == 0 || o.one.size > FLASH_SIZE))) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    return -1;
}

// A TCP client of 127.0.0.1:port, its bytes sent at once; -1 when it cannot connect.
int connect_client(int port) {
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return client;
    close(client);
    return -1;
}

// count round trips of a byte through the client's connection, pause_s
// apart, after five that warm the path up; fewer when one does not come back.
std::vector<double> time_trips(int client, int count, double pause_s) {
    std::vector<double> trips;
    sleep_s(0.2); // ser2net opens the pty and says its Telnet options
    for (int i = 0; i < count + 5; ++i) {
        sleep_s(pause_s);
        // A letter: never a Telnet command, nor an option ser2net names.
        const uint8_t sent = static_cast<uint8_t>('A' + i % 26);
        const double start = now_s();
        if (send(client, &sent, 1, 0) != 1) break;
        bool back = false;
        while (!back) {
            pollfd in{client, POLLIN, 0};
            uint8_t buffer[64];
            ssize_t n = poll(&in, 1, 1000) == 1 ? recv(client, buffer, sizeof buffer, 0) : 0;
            if (n <= 0) break;
            back = std::find(buffer, buffer + n, sent) != buffer + n;
        }
        if (!back) break;
        if (i >= 5) trips.push_back(now_s() - start);
    }
    return trips;
}

// What ser2net adds to every block handshake: a byte from a TCP client
// through ser2net and a pty to an echoing process and back, count times,
// pause_s apart, beside the same through the pty alone (measure_round_trip).
void measure_network_round_trip(const std::string& transport, bool chardelay, int count,
                                double pause_s, const fs::path& work) {
    const std::string label =
        transport + (chardelay ? ", chardelay on (ser2net's default)" : ", chardelay off");
    support::PtyPair pty({.open_slave = false});
    if (!pty.ok()) {
        std::printf("  %s: no pty: %s\n", label.c_str(), pty.error.c_str());
        return;
    }
    support::Child echo = start_echo(pty.master);
    // The child holds the master; the pty lives as long as it does.
    pty.close_master();
    fs::path dir = work / ("round_trip_" + transport + (chardelay ? "_delay" : ""));
    fs::create_directories(dir);
    std::string name;
    support::Child server = start_ser2net(transport, pty.name, dir, name, chardelay);
    const int port = server.running() ? std::atoi(name.substr(name.rfind(':') + 1).c_str()) : 0;
    const int client = server.running() ? connect_client(port) : -1;
    std::vector<double> trips;
    if (client >= 0) {
        trips = time_trips(client, count, pause_s);
        close(client);
    }
    if (server.running()) {
        kill(server.pid, SIGTERM);
        wait_child(server, 5);
    }
    if (echo.running()) {
        kill(echo.pid, SIGKILL);
        wait_child(echo, 5);
    }
    if (trips.empty()) {
        std::printf("  %s: the round trip failed (is ser2net installed?)\n", label.c_str());
        return;
    }
    Spread spread = spread_of(trips);
    std::printf("  %s: %zu round trips %.0f ms apart: median %.0f us, mean %.0f us, 99th "
                "percentile %.0f us, longest %.1f ms\n",
                label.c_str(), trips.size(), pause_s * 1e3, spread.median * 1e6, spread.mean * 1e6,
                spread.p99 * 1e6, spread.longest * 1e3);
}

// The line through ser2net, raw and with RFC 2217, beside the pty itself at
// the same rates: the turns' medians tell the extra round trip per block.
bool run_network_table(const Programs& programs, int repeat, const fs::path& work, bool& missed) {
    std::vector<Case> cases;
    for (uint32_t rate : {115200u, 38400u}) {
        for (const char* transport : {"", "tcp", "rfc2217"}) {
            Case c;
            c.rate = rate;
            c.transport = transport;
            cases.push_back(c);
        }
    }
    std::printf("\nnetwork ports: through ser2net on 127.0.0.1, beside the pty itself\n");
    const bool ran = run_table(programs, cases, repeat, work, missed);
    std::printf("\nthe round trip of a byte: the pty alone, then a TCP client through ser2net\n");
    measure_round_trip(200, 0.02);
    for (const char* transport : {"tcp", "rfc2217"})
        for (bool chardelay : {true, false})
            measure_network_round_trip(transport, chardelay, 200, 0.02, work);
    return ran;
}

bool run_smoke(const Programs& programs, const fs::path& work, bool& missed) {
    bool ran =
        run_table(programs, {Case{115200, 2048, 256, 1000, false}, Case{115200, 2048, 64, 0, true}},
                  1, work, missed);
    ran = run_unpaced(programs, 16 * 1024, work, missed) && ran;
    std::printf("\nline model\n");
    ran = check_line_model(programs, 115200, 1149, work, missed) && ran;
    std::printf("\npty round trip; stalls\n");
    measure_round_trip(20, 0.02);
    measure_stalls(0.5, 10, 0.02);
    ran = run_builtin_table(programs, {115200}, SMOKE_IMAGE_SIZE, 1, work, missed) && ran;
    return run_board_table(programs, 2, SMOKE_IMAGE_SIZE, work) && ran;
}

// The table of cases (the subset or every combination), then the host alone,
// the line model and the machine's own figures.
bool run_subset(const Programs& programs, bool full, int repeat, const fs::path& work,
                bool& missed) {
    bool ran = run_table(programs, chosen_cases(full), repeat, work, missed);
    ran = run_unpaced(programs, 256 * 1024, work, missed) && ran;
    std::printf("\nline model: the target's own timing of a known byte count\n");
    for (uint32_t rate : {9600u, 38400u, 115200u})
        ran = check_line_model(programs, rate, rate / 10 - 3, work, missed) && ran;
    std::printf("\nthis machine: a byte through a pty to another process and back; a "
                "sleeper's CPU time\n");
    measure_round_trip(200, 0.02);
    measure_wake_cost(50, 2);
    measure_stalls(5, 200, 0.02);
    return ran;
}

// tables_ran: runs other than the board runs, whose targets always sleep.
void print_summary(bool ran, bool missed, bool tables_ran, bool boards_ran, const fs::path& work) {
    const bool spun = tables_ran && target_spins;
    std::printf("flashwire-target ran at %s, %s%s\n",
                target_boosted ? "nice -10" : "the normal priority (no right to raise it)",
                spun ? "polling the line without pause (--spin)" : "sleeping between bytes",
                spun && boards_ran ? "; in the board runs, sleeping between bytes" : "");
    std::string summary = !ran     ? "some runs FAILED (work files kept in " + work.string() + ")"
                          : missed ? "every run worked; some targets were MISSED"
                                   : "every run worked; every target was met";
    std::printf("\n%s\n", summary.c_str());
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (int status = parse_options(argc, argv, options); status >= 0) return status;

    char work_template[] = "/tmp/flashwire-bench-XXXXXX";
    if (mkdtemp(work_template) == nullptr) {
        std::perror("flashwire-bench: cannot make a work directory");
        return 1;
    }
    const fs::path work = work_template;
    const Programs programs;
    const int repeat = static_cast<int>(options.repeat);

    bool missed = false;
    bool ran = true;
    const bool extras = !options.smoke;
    const bool boards = options.smoke || (extras && options.boards > 0);
    const bool tables = options.single || options.smoke || options.full || options.builtin ||
                        options.network || options.boards == 0;
    if (options.single)
        ran = run_table(programs, {options.one}, repeat, work, missed);
    else if (options.smoke)
        ran = run_smoke(programs, work, missed);
    else if (options.full || (!options.builtin && !options.network && options.boards == 0))
        ran = run_subset(programs, options.full, repeat, work, missed);
    if (extras && options.network) ran = run_network_table(programs, repeat, work, missed) && ran;
    if (extras && options.builtin)
        ran = run_builtin_table(programs, {9600, 38400, 115200}, BOARD_IMAGE_SIZE, repeat, work,
                                missed) &&
              ran;
    if (extras && options.boards > 0)
        ran = run_board_table(programs, options.boards, BOARD_IMAGE_SIZE, work) && ran;
    if (ran) fs::remove_all(work);
    print_summary(ran, missed, tables, boards, work);
    return ran ? 0 : 1;
}
