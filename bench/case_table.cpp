#include "bench_parts.h"

#include "bench_image.h"
#include "bench_run.h"

#include <cstdio>

namespace bench {

namespace fs = std::filesystem;

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

} // namespace bench
