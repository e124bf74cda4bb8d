// The fault matrix: whole program-and-verify sessions of the real flashwire
// against flashwire-target, each with one fault injected at its own position
// of the byte stream. A relay between two pseudo-terminals passes the bytes
// on and injects the line faults and the target's end; the target restarts
// itself for a reset. One table: faults injected, runs that ended in an error
// exit, runs that reported success with a flash other than the image (must be
// 0), and runs past their time bound (must be 0).
//
// Usage: fault_matrix [--long] [--per-kind N] [--jobs N] [--seed N] [--keep]
// Without options the short form runs (the test suite's); --long injects 64
// faults of each of the eight kinds.
#include "support/child_process.h"
#include "support/fd_io.h"
#include "support/files.h"
#include "support/pty.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using support::Bytes;

constexpr double TICK_SECONDS = 1 / 18.2;
// A fault costs the host at most one wait for a block or end acknowledgement
// and a few waits for answers before it gives up; the rest is scheduling.
constexpr double FAULT_SECONDS = (72 + 4 * 5) * TICK_SECONDS + 1.5;
constexpr double REFERENCE_BOUND_SECONDS = 30;
constexpr size_t IMAGE_SIZE = 2000;
constexpr uint32_t FLASH_SIZE = 0x7E00; // flashwire-target's default
constexpr size_t CLOSING_BYTES = 6;

enum Kind {
    NONE,
    DROP_HOST,
    CORRUPT_HOST,
    DUPLICATE_HOST,
    CORRUPT_REPLY,
    DUPLICATE_REPLY,
    SILENCE,
    RESET,
    KILL,
    KINDS,
};

const char* const KIND_NAMES[KINDS] = {
    "none",
    "dropped host byte",
    "corrupted host byte",
    "duplicated host byte",
    "corrupted reply byte",
    "duplicated reply byte",
    "target falls silent",
    "target resets",
    "target killed",
};

struct Fault {
    Kind kind = NONE;
    // From 1: the host or reply byte of the session; for silence and the
    // target's end, the host byte counted from the connection, since the
    // number of init passes before it varies from run to run.
    uint32_t position = 0;
};

struct Outcome {
    int exit_code = -1; // -1: killed at its time bound
    double seconds = 0;
    bool flash_known = false;
    bool flash_matches = false;
    uint32_t host_bytes = 0;
    uint32_t reply_bytes = 0;
    uint32_t connected_at = 0; // host bytes passed on when RPL_CONNECTED came
    std::string final_message;
};

struct Options {
    bool long_form = false;
    int per_kind = 2;
    int jobs = 1;
    unsigned seed = 1;
    bool keep = false;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "Usage: fault_matrix [--long] [--per-kind N] [--jobs N] [--seed N] [--keep]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] {
            if (i + 1 >= argc) usage();
            return std::atoi(argv[++i]);
        };
        if (a == "--long") {
            o.long_form = true;
            o.per_kind = 64;
            o.jobs = 2;
        } else if (a == "--per-kind") {
            o.per_kind = value();
        } else if (a == "--jobs") {
            o.jobs = value();
        } else if (a == "--seed") {
            o.seed = static_cast<unsigned>(value());
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            usage();
        }
    }
    if (o.per_kind < 1 || o.jobs < 1) usage();
    return o;
}

Bytes make_image(unsigned seed) {
    std::mt19937 random(seed);
    // Escaped bytes and reply codes among the data, so that faults hit them.
    const uint8_t tricky[] = {0x13, 0xA5, 0xA6, 0xA9, 0xAA, 0x80, 0x93, 0x25};
    Bytes image(IMAGE_SIZE);
    for (uint8_t& b : image)
        b = random() % 4 == 0 ? tricky[random() % sizeof tricky] : static_cast<uint8_t>(random());
    return image;
}

// A side of the relay: raw, and never blocking the relay's loop.
void make_raw(int fd) {
    support::make_raw(fd);
    support::set_nonblocking(fd);
}

// Writes everything; false when the other side is gone or takes nothing for a second.
bool write_all(int fd, const uint8_t* bytes, size_t count) {
    return support::write_all(fd, bytes, count, 1.0);
}

std::string last_line(const std::string& console) {
    std::string text = console;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    size_t at = text.rfind('\n');
    std::string line = at == std::string::npos ? text : text.substr(at + 1);
    // The progress line ends after its last backspace.
    if (size_t b = line.rfind('\b'); b != std::string::npos) line = line.substr(b + 1);
    return line;
}

// The relay's state for one session.
struct Relay {
    Fault fault;
    pid_t target_pid = -1;
    int host_side = -1;   // master of the host's pty
    int target_side = -1; // the target's pty, as its host would open it
    uint32_t host_bytes = 0;
    uint32_t reply_bytes = 0;
    uint32_t connected_at = 0;
    bool silent = false;
    bool target_dead = false;

    void from_host(const uint8_t* bytes, size_t count) {
        Bytes out;
        for (size_t i = 0; i < count; ++i) {
            uint8_t b = bytes[i];
            ++host_bytes;
            const bool after_connection = fault.kind == SILENCE || fault.kind == KILL;
            const bool here = after_connection
                                  ? connected_at > 0 && host_bytes == connected_at + fault.position
                                  : host_bytes == fault.position;
            if (here && fault.kind == KILL) {
                kill(target_pid, SIGKILL);
                target_dead = true;
            }
            if (here && fault.kind == SILENCE) silent = true;
            if (here && fault.kind == DROP_HOST) continue;
            if (here && fault.kind == CORRUPT_HOST)
                b ^= static_cast<uint8_t>(1u << (host_bytes % 8));
            out.push_back(b);
            if (here && fault.kind == DUPLICATE_HOST) out.push_back(b);
        }
        if (!target_dead && !out.empty()) write_all(target_side, out.data(), out.size());
    }

    void from_target(const uint8_t* bytes, size_t count) {
        Bytes out;
        for (size_t i = 0; i < count; ++i) {
            uint8_t b = bytes[i];
            const bool here = ++reply_bytes == fault.position;
            if (reply_bytes == 1 && b == 0xA6) connected_at = host_bytes;
            if (here && fault.kind == CORRUPT_REPLY)
                b ^= static_cast<uint8_t>(1u << (reply_bytes % 8));
            out.push_back(b);
            if (here && fault.kind == DUPLICATE_REPLY) out.push_back(b);
        }
        if (!silent && !out.empty()) write_all(host_side, out.data(), out.size());
    }
};

// Reads what is waiting; false when the side has closed.
bool pass_on(int fd, Relay& relay, bool from_host) {
    uint8_t buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        if (from_host)
            relay.from_host(buffer, static_cast<size_t>(n));
        else
            relay.from_target(buffer, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// flashwire-target for the session, with its reset when that is the fault.
support::Child start_target(const Fault& fault, const fs::path& dir) {
    std::vector<std::string> target_argv{FLASHWIRE_TARGET_BIN, "--flash-out",
                                         (dir / "flash.bin").string()};
    if (fault.kind == RESET) {
        target_argv.push_back("--reset-at");
        target_argv.push_back(std::to_string(fault.position));
    }
    return support::spawn(target_argv, dir, dir / "target.log");
}

// Passes the bytes on both ways, with the fault, until the host ends or its
// time bound has passed (then it is killed and its exit code stays -1).
void relay_until_host_ends(Relay& relay, support::Child& host, double bound_seconds,
                           Outcome& outcome) {
    const auto start = Clock::now();
    for (;;) {
        pollfd fds[2] = {{relay.host_side, POLLIN, 0}, {relay.target_side, POLLIN, 0}};
        const nfds_t count = relay.target_dead ? 1 : 2;
        if (poll(fds, count, 5) > 0) {
            if (fds[0].revents & POLLIN) pass_on(relay.host_side, relay, true);
            if (count == 2 && (fds[1].revents & POLLIN) &&
                !pass_on(relay.target_side, relay, false))
                relay.target_dead = true;
            if (count == 2 && (fds[1].revents & (POLLHUP | POLLERR))) relay.target_dead = true;
        }
        const support::Ended ended = support::wait_any({&host}, 0);
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (ended.child != nullptr) {
            const int status = ended.ending.status;
            outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return;
        }
        if (outcome.seconds > bound_seconds) {
            support::wait(host, 0);
            return;
        }
    }
}

// The counts of the relay, the host's final message and whether the
// target's flash (unless it was killed) holds the image.
void read_outcome(const Fault& fault, const Relay& relay, const fs::path& dir, const Bytes& image,
                  Outcome& outcome) {
    outcome.host_bytes = relay.host_bytes;
    outcome.reply_bytes = relay.reply_bytes;
    outcome.connected_at = relay.connected_at;
    outcome.final_message = last_line(support::read_file(dir / "console.txt"));
    if (fault.kind == KILL) return;
    const std::string flash = support::read_file(dir / "flash.bin");
    outcome.flash_known = flash.size() == FLASH_SIZE;
    Bytes expected(FLASH_SIZE, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    outcome.flash_matches =
        outcome.flash_known && std::equal(expected.begin(), expected.end(), flash.begin(),
                                          [](uint8_t a, char b) { return a == uint8_t(b); });
}

Outcome run_session(const Fault& fault, const fs::path& dir, const fs::path& hex,
                    const Bytes& image, double bound_seconds) {
    Outcome outcome;
    fs::create_directories(dir);
    support::Child target = start_target(fault, dir);
    const std::string target_port = support::announced_port(dir / "target.log");
    if (target_port.empty()) {
        outcome.final_message = "flashwire-target did not start";
        return outcome;
    }

    Relay relay;
    relay.fault = fault;
    relay.target_pid = target.pid;
    relay.target_side = open(target_port.c_str(), O_RDWR | O_NOCTTY);
    support::PtyPair host_line;
    if (relay.target_side < 0 || !host_line.ok()) {
        outcome.final_message = "no pseudo-terminal";
        return outcome;
    }
    relay.host_side = host_line.master;
    make_raw(relay.target_side);
    make_raw(relay.host_side);

    support::Child host =
        support::spawn({FLASHWIRE_BIN, "/P" + hex.string(), "/V" + hex.string()}, dir,
                       dir / "console.txt", {"FLASHWIRE_COM1=" + host_line.name});
    relay_until_host_ends(relay, host, bound_seconds, outcome);
    host_line.close_slave();
    host_line.close_master();
    // The target sees its host close the line, ends its session and saves its flash.
    close(relay.target_side);
    support::wait_for(target, 5);
    read_outcome(fault, relay, dir, image, outcome);
    return outcome;
}

// Positions spread evenly over [low, high], each somewhere in its own stretch.
std::vector<uint32_t> positions(uint32_t low, uint32_t high, int count, std::mt19937& random) {
    std::vector<uint32_t> chosen;
    const double stretch = static_cast<double>(high - low + 1) / count;
    for (int i = 0; i < count; ++i) {
        const auto first = static_cast<uint32_t>(low + i * stretch);
        const auto width = std::max<uint32_t>(1, static_cast<uint32_t>(stretch));
        chosen.push_back(std::min(high, first + static_cast<uint32_t>(random() % width)));
    }
    return chosen;
}

struct Row {
    int faults = 0;
    int error_exits = 0;
    int absorbed = 0; // exit 0 with the right flash
    int false_successes = 0;
    int over_time = 0;
};

// What the runs came to: a row per kind, how often each final message of an
// error exit came, and a line for each run that broke a rule.
struct Tally {
    Row rows[KINDS];
    std::map<std::string, int> messages;
    std::vector<std::string> bad_runs;
};

// Faults of every kind at positions spread over the session that the
// reference run showed.
std::vector<Fault> choose_faults(const Outcome& reference, const Options& options) {
    // Silence and the target's end come after the connection, which waits
    // for the target without a time-out by design, and before the closing
    // sequence, after which the target owes nothing.
    const uint32_t last_owed = reference.host_bytes - reference.connected_at - CLOSING_BYTES;
    std::mt19937 random(options.seed);
    std::vector<Fault> faults;
    for (int k = DROP_HOST; k < KINDS; ++k) {
        const Kind kind = static_cast<Kind>(k);
        uint32_t low = 1;
        uint32_t high = reference.host_bytes;
        // The first reply is RPL_CONNECTED: without it the host waits for a key.
        if (kind == CORRUPT_REPLY || kind == DUPLICATE_REPLY) {
            low = 2;
            high = reference.reply_bytes;
        }
        if (kind == SILENCE || kind == KILL) high = last_owed;
        for (uint32_t p : positions(low, high, options.per_kind, random))
            faults.push_back(Fault{kind, p});
    }
    return faults;
}

fs::path run_dir(const fs::path& work, size_t index) {
    return work / ("run-" + std::to_string(index));
}

// Each job runs every jobs-th fault and leaves one result line per run.
void run_in_jobs(const std::vector<Fault>& faults, int jobs, const fs::path& work,
                 const fs::path& hex, const Bytes& image, double bound) {
    std::vector<support::Child> workers;
    for (int job = 0; job < jobs; ++job) {
        workers.push_back(support::start_child([&, job] {
            signal(SIGPIPE, SIG_IGN);
            for (size_t i = static_cast<size_t>(job); i < faults.size(); i += jobs) {
                const fs::path dir = run_dir(work, i);
                const Outcome o = run_session(faults[i], dir, hex, image, bound);
                std::ofstream(dir / "result.txt") << o.exit_code << ' ' << o.seconds << ' '
                                                  << o.flash_known << ' ' << o.flash_matches << '\n'
                                                  << o.final_message << '\n';
            }
            _exit(0);
        }));
    }
    // Each session ends within its bound, its target's start and its end.
    const size_t per_job = (faults.size() + jobs - 1) / jobs;
    const int job_bound_ms = static_cast<int>((per_job * (bound + 15) + 30) * 1000);
    for (support::Child& worker : workers)
        support::finish_child(worker, job_bound_ms);
}

// Reads the result of every run; the folders of the runs that broke no rule
// go unless they are to be kept.
Tally tally_results(const std::vector<Fault>& faults, const fs::path& work, double bound,
                    bool keep) {
    Tally tally;
    for (size_t i = 0; i < faults.size(); ++i) {
        const fs::path dir = run_dir(work, i);
        std::ifstream in(dir / "result.txt");
        Outcome o;
        int known = 0;
        int matches = 0;
        in >> o.exit_code >> o.seconds >> known >> matches;
        in.ignore();
        std::getline(in, o.final_message);
        Row& row = tally.rows[faults[i].kind];
        ++row.faults;
        std::string bad;
        if (!in) {
            bad = "no result";
        } else if (o.exit_code < 0 || o.seconds > bound) {
            ++row.over_time;
            bad = "over its time bound";
        } else if (o.exit_code != 0) {
            ++row.error_exits;
            ++tally.messages[o.final_message];
        } else if (faults[i].kind == KILL || !known || !matches) {
            // A target killed before the closing sequence cannot have
            // confirmed the last CRC check, so no success can be right.
            ++row.false_successes;
            bad = "success with a flash other than the image";
        } else {
            ++row.absorbed;
        }
        if (!bad.empty()) {
            tally.bad_runs.push_back(std::string(KIND_NAMES[faults[i].kind]) + " at " +
                                     std::to_string(faults[i].position) + ": " + bad + " (" +
                                     dir.string() + ")");
        } else if (!keep) {
            fs::remove_all(dir);
        }
    }
    return tally;
}

// The table, a row per kind and their sum; gives the sum.
Row print_table(const Tally& tally) {
    std::printf("\n%-24s %8s %12s %16s %16s %10s\n", "fault", "injected", "error exit",
                "success, flash", "false success", "over time");
    std::printf("%-24s %8s %12s %16s %16s %10s\n", "", "", "", "right", "", "bound");
    Row total;
    for (int k = DROP_HOST; k < KINDS; ++k) {
        const Row& r = tally.rows[k];
        std::printf("%-24s %8d %12d %16d %16d %10d\n", KIND_NAMES[k], r.faults, r.error_exits,
                    r.absorbed, r.false_successes, r.over_time);
        total.faults += r.faults;
        total.error_exits += r.error_exits;
        total.absorbed += r.absorbed;
        total.false_successes += r.false_successes;
        total.over_time += r.over_time;
    }
    std::printf("%-24s %8d %12d %16d %16d %10d\n", "all", total.faults, total.error_exits,
                total.absorbed, total.false_successes, total.over_time);
    return total;
}

void print_summary(const Tally& tally) {
    std::printf("\nfinal messages of the error exits:");
    for (const auto& [message, count] : tally.messages)
        std::printf(" \"%s\" %d;", message.c_str(), count);
    std::printf("\n");
    for (const std::string& bad : tally.bad_runs)
        std::printf("BAD: %s\n", bad.c_str());
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    const fs::path work = fs::path(FLASHWIRE_BUILD_DIR) / "fault-matrix";
    fs::remove_all(work);
    fs::create_directories(work);
    const Bytes image = make_image(options.seed);
    const fs::path hex = work / "image.hex";
    support::write_hex(hex, image);

    const Outcome reference =
        run_session({}, work / "reference", hex, image, REFERENCE_BOUND_SECONDS);
    if (reference.exit_code != 0 || !reference.flash_matches || reference.connected_at == 0) {
        std::printf("reference run without faults failed: exit %d, flash %s, final message "
                    "\"%s\" (see %s)\n",
                    reference.exit_code, reference.flash_matches ? "right" : "wrong",
                    reference.final_message.c_str(), (work / "reference").c_str());
        return 1;
    }
    const double bound = reference.seconds + FAULT_SECONDS;
    std::printf("reference session: %u host bytes, %u reply bytes, %.2f s; time bound %.2f s\n",
                reference.host_bytes, reference.reply_bytes, reference.seconds, bound);

    const std::vector<Fault> faults = choose_faults(reference, options);
    run_in_jobs(faults, options.jobs, work, hex, image, bound);
    const Tally tally = tally_results(faults, work, bound, options.keep);
    const Row total = print_table(tally);
    print_summary(tally);
    return total.false_successes == 0 && total.over_time == 0 && tally.bad_runs.empty() ? 0 : 1;
}
