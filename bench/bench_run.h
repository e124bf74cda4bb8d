// One program-and-verify run of flashwire against flashwire-target, with
// what it took and what the target logged of it.
#pragma once

#include "bench_processes.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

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

// Why the target's saved flash is not the image followed by erased bytes;
// empty when it is.
std::string expected_flash_failure(const std::filesystem::path& dir,
                                   const std::vector<uint8_t>& image,
                                   uint32_t flash_size = FLASH_SIZE);
// The seconds of flashwire's "Elapsed time" line, or -1.
double shown_elapsed(const std::string& output);

// One program-and-verify run of host against the target; the wall time runs
// from just before the host is started to the moment its exit is collected.
Run run_once(const std::string& host, const std::vector<std::string>& target_command, uint32_t rate,
             const std::vector<uint8_t>& image, const std::filesystem::path& dir, double bound_s,
             uint32_t flash_size = FLASH_SIZE, const std::string& transport = {});

// The fastest of repeat runs, or the first that failed.
template <typename RunOne> Run fastest_of(int repeat, RunOne run_one) {
    Run run;
    for (int k = 0; k < repeat && run.failure.empty(); ++k) {
        Run next = run_one();
        if (k == 0 || !next.failure.empty() || next.wall_s < run.wall_s) run = next;
    }
    return run;
}

// Ideal wall time of a case at a guess of the target's bytes, for the bound.
double bound_for(const Case& c);

} // namespace bench
