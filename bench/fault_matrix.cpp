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
#include "fault_session.h"

#include "support/child_process.h"
#include "support/files.h"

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
constexpr size_t CLOSING_BYTES = 6;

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
