/*
 * Compares flashwire's built-in target (/D) with the real path for each rate, using the same
 * random image and the board that /D emulates. For each rate a time bound is taken from bound_for,
 * the fastest of repeat real runs (run_once against flashwire-target) and the fastest of repeat /D
 * runs are taken, and print_builtin_row prints their wall times, shown Elapsed times and CPU
 * shares with a verdict. A failed run prints its reason, keeps its folder and makes the result
 * false. A missed target only sets targets_missed.
 */
#include "bench_parts.h"

#include "bench_image.h"
#include "bench_run.h"

#include "support/child_process.h"
#include "support/files.h"
#include "support/hex_text.h"

#include <cmath>
#include <cstdio>

namespace bench {

namespace fs = std::filesystem;

namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search resumes one past each match, so overlapping occurrences are counted too.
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
    bench::write_file(dir / "image.hex", support::hex_text(image));
    const std::vector<std::string> args{programs.flashwire, "/D", "/B" + std::to_string(rate),
                                        "/P" + (dir / "image.hex").string(),
                                        "/V" + (dir / "image.hex").string()};
    // The wall time is taken just as run_once takes it, so the two paths are comparable.
    double start = now_s();
    support::Child flashwire = support::spawn(args, dir, dir / "flashwire.out");
    int code = wait_child(flashwire, bound_s, run.cpu_s);
    run.wall_s = now_s() - start;
    std::string output = support::read_file(dir / "flashwire.out");
    run.shown_elapsed_s = shown_elapsed(output);
    if (code != 0)
        run.failure = "flashwire /D ended with " + std::to_string(code) + ": " + output;
    else if (output.find("CRC: o.k.") == std::string::npos)
        run.failure = "flashwire /D did not confirm the CRC: " + output;
    else if (count_of(output, " successful") != 2)
        run.failure = "flashwire /D did not program and verify: " + output;
    return run;
}

// The row of a rate: both wall times, their ratio, the Elapsed times shown
// and both CPU shares, against the targets. Gives false when one was missed.
bool print_builtin_row(uint32_t rate, const Run& real, const Run& builtin) {
    // A ratio above 1 means /D was slower: real 10.00 s and /D 10.05 s give 1.005, i.e. 0.5%
    // apart, judged against BUILTIN_WALL_TOLERANCE.
    const double ratio = builtin.wall_s / real.wall_s;
    const double real_cpu = real.cpu_s / real.wall_s;
    const double builtin_cpu = builtin.cpu_s / builtin.wall_s;
    const bool wall_ok = std::fabs(ratio - 1) <= BUILTIN_WALL_TOLERANCE;
    // This check runs one way only: /D using less CPU than the real path never misses.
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
    std::printf("%6u %9.3f %9.3f %8.4f %8.2f %8.2f %7.2f%% %7.2f%% %+7.2f%%  %s\n", rate,
                real.wall_s, builtin.wall_s, ratio, real.shown_elapsed_s, builtin.shown_elapsed_s,
                100 * real_cpu, 100 * builtin_cpu, 100 * (builtin_cpu - real_cpu), verdict.c_str());
    std::fflush(stdout);
    return wall_ok && cpu_ok;
}

} // namespace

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
        // The real target spins or sleeps as target_spins says and keeps BOARD_FLASH_SIZE of
        // flash, the board /D emulates.
        Run real = fastest_of(repeat, [&] {
            return run_once(programs.flashwire, board_target_args(programs, rate, target_spins),
                            rate, image, dir / "real", bound, BOARD_FLASH_SIZE);
        });
        Run builtin = fastest_of(
            repeat, [&] { return run_builtin(programs, rate, image, dir / "d", bound); });
        // The real path's failure is shown in preference, and the folder is kept for inspection.
        if (!real.failure.empty() || !builtin.failure.empty()) {
            std::printf("%6u  FAILED: %s\n", rate,
                        (!real.failure.empty() ? real.failure : builtin.failure).c_str());
            std::fflush(stdout);
            all_ran = false;
            continue;
        }
        // A missed target still counts as a run; only failures make the result false.
        if (!print_builtin_row(rate, real, builtin)) targets_missed = true;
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

} // namespace bench
