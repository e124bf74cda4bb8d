/*
 * Turns flashwire-bench's arguments into Options and checks their ranges. Mode flags set booleans.
 * Each case option fills o.one and sets o.single, so only the described case runs, built on Case's
 * defaults. --no-spin sets the global target_spins directly instead of a field of Options. An
 * unrecognized argument, --help among them, stops parsing at once with the usage text, so any
 * arguments after it are ignored.
 */
#include "bench_options.h"

#include "bench_processes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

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
    // Only the exact form "name=" matches, so "--rate" alone or "--rates=5" falls through to the
    // usage. A value that is not a number parses as 0.
    value = static_cast<uint32_t>(std::strtoul(arg + length + 1, nullptr, 10));
    return true;
}

} // namespace

// -1 when the command line is right; otherwise the exit status, the help or
// the usage printed.
int parse_options(int argc, char** argv, Options& o) {
    bool boards_given = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Kept apart from o.one.size so that the KiB figure can be scaled: --size-kib=64 gives
        // 65536 bytes.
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
            // --help reaches here because no branch matches it; it prints to stdout and returns 0,
            // while any other unknown argument prints to stderr and returns 2.
            std::fputs(USAGE, std::strcmp(arg, "--help") == 0 ? stdout : stderr);
            return std::strcmp(arg, "--help") == 0 ? 0 : 2;
        }
    }
    // repeat must lie in 1–100 and a given boards value in 1–1000. Case fields are checked only
    // when a case option was used; the size may reach FLASH_SIZE, 0x40000 bytes. For example,
    // --size-kib=512 gives 524288, which is over 262144, so the usage is printed and the result is
    // 2.
    if (o.repeat == 0 || o.repeat > 100 || (boards_given && (o.boards == 0 || o.boards > 1000)) ||
        (o.single &&
         (o.one.rate == 0 || o.one.buffer == 0 || o.one.size == 0 || o.one.size > FLASH_SIZE))) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // -1 tells the caller to go on and run the benchmark.
    return -1;
}

} // namespace bench
