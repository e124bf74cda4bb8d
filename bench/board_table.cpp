#include "bench_parts.h"

#include "bench_image.h"
#include "bench_run.h"

#include "support/files.h"
#include "support/hex_text.h"

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace bench {

namespace fs = std::filesystem;

namespace {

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
    bench::write_file(board.dir / "image.hex", support::hex_text(image));
    fs::remove(board.dir / "flash.bin");
    board.target = support::spawn(board_target_args(programs, BOARD_RATE, false), board.dir,
                                  board.dir / "target.log");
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
    const std::string output = support::read_file(board.dir / "flashwire.out");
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
        if (boards[i].target.running())
            ports[i] = support::announced_port(boards[i].dir / "target.log", 10);
    for (uint32_t i = 0; i < count; ++i) {
        Board& board = boards[i];
        if (ports[i].empty()) {
            board.failure = "flashwire-target announced no pty";
            continue;
        }
        const std::string hex = (board.dir / "image.hex").string();
        board.start_s = now_s();
        board.host = support::spawn(
            {programs.flashwire, "/B" + std::to_string(BOARD_RATE), "/P" + hex, "/V" + hex},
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

} // namespace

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

} // namespace bench
