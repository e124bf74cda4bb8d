// The parts of the benchmark, each a table or a set of figures that it
// prints: the table of cases, the unpaced run, the line model check, the
// machine's own figures, /D beside the real path, boards at once, and the
// network ports. Each gives false when a run failed and sets missed when a
// target was missed.
#pragma once

#include "bench_config.h"
#include "bench_processes.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace bench {

// The table of cases: the subset or every combination.
std::vector<Case> chosen_cases(bool full);
bool run_table(const Programs& programs, const std::vector<Case>& cases, int repeat,
               const std::filesystem::path& work, bool& missed);
// The host alone, with its wire clock off, against a target without line model.
bool run_unpaced(const Programs& programs, uint32_t size, const std::filesystem::path& work,
                 bool& missed);
// The target's line model against its own timing of a known byte count.
bool check_line_model(const Programs& programs, uint32_t rate, uint32_t data_bytes,
                      const std::filesystem::path& work, bool& missed);

// The median, mean, 99th percentile and largest of a set of times.
struct Spread {
    double median = 0;
    double mean = 0;
    double p99 = 0;
    double longest = 0;
};

Spread spread_of(std::vector<double> values);
// A process that sends back every byte that comes on its standard input,
// the master side of a pty.
support::Child start_echo(int master);
// This machine: a byte through a pty to another process and back, a
// sleeper's CPU time, and the stalls a process has no part in.
void measure_round_trip(int count, double pause_s);
void measure_wake_cost(int rate, double seconds);
void measure_stalls(double spin_s, int sleeps, double sleep_s_each);

// /D beside the real path, the same image on the same board at each rate.
bool run_builtin_table(const Programs& programs, const std::vector<uint32_t>& rates, uint32_t size,
                       int repeat, const std::filesystem::path& work, bool& missed);
// count boards at once after one alone.
bool run_board_table(const Programs& programs, uint32_t count, uint32_t size,
                     const std::filesystem::path& work);
// The line through ser2net beside the pty, and a byte's round trip through it.
bool run_network_table(const Programs& programs, int repeat, const std::filesystem::path& work,
                       bool& missed);

} // namespace bench
