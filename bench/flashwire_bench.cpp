// Runs the real flashwire against flashwire-target over a pseudo-terminal, with
// the target's line model on, and prints one row per case: the bytes on the
// wire each way, the ideal time, flashwire's wall time from start to exit, and
// the share of that time it spent on a CPU. Then the host alone, without line
// pacing on either side, and the accuracy of the target's line model.
#include "bench_options.h"
#include "bench_parts.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace bench {
namespace {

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
} // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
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
