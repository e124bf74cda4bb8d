// A production line: examples/flash-line.sh flashes several boards at once,
// each by its own flashwire that reaches its own flashwire-target on a
// pseudo-terminal through FLASHWIRE_COM1. One board corrupts a byte it
// receives: its run alone must fail, the script must name it and end with 1,
// and every other board must end up holding the image.
#include "support/child_process.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#ifdef FLASHWIRE_TARGET_BIN

namespace {

namespace fs = std::filesystem;
using support::Bytes;
using support::Child;

constexpr size_t BOARDS = 8;
constexpr size_t FAULTY_BOARD = 5;
constexpr size_t IMAGE_SIZE = 3000;
constexpr size_t FLASH_SIZE = 32256; // flashwire-target's default
constexpr double HOST_SECONDS = 25;
constexpr double TARGET_END_SECONDS = 5;

struct Board {
    fs::path dir;
    Child target;
    std::string port;
};

std::string last_line(std::string console) {
    while (!console.empty() && console.back() == '\n')
        console.pop_back();
    const size_t at = console.rfind('\n');
    return at == std::string::npos ? console : console.substr(at + 1);
}

// Board i after the script: its line in the summary, its target's clean end,
// its console and its flash, the image or (the faulty one) not.
void check_board(size_t i, Board& board, const fs::path& line, const std::string& summary,
                 const Bytes& expected) {
    const std::string code = i == FAULTY_BOARD ? "1 " : "0 ";
    EXPECT_NE(summary.find("\n" + code + board.port + "\n"), std::string::npos) << summary;
    const int target_code = support::wait_for(board.target, TARGET_END_SECONDS);
    const std::string console =
        support::read_file(line / "logs" / (fs::path(board.port).filename().string() + ".log"));
    const std::string flash = support::read_file(board.dir / "flash.bin");
    const bool flash_is_image =
        flash.size() == expected.size() &&
        std::equal(expected.begin(), expected.end(), flash.begin(),
                   [](uint8_t want, char got) { return want == static_cast<uint8_t>(got); });
    SCOPED_TRACE("board " + std::to_string(i) + " on " + board.port + ", console:\n" + console);
    EXPECT_EQ(target_code, 0);
    if (i == FAULTY_BOARD) {
        EXPECT_EQ(last_line(console), "Verify-Error");
        EXPECT_EQ(console.find("CRC: o.k."), std::string::npos);
        EXPECT_EQ(flash.size(), FLASH_SIZE);
        EXPECT_FALSE(flash_is_image) << "the corrupted byte did not reach the flash";
    } else {
        EXPECT_NE(console.find("CRC: o.k."), std::string::npos);
        EXPECT_TRUE(flash_is_image) << "the flash dump differs from the image";
    }
}

TEST(ProductionLine, OnlyTheFaultyBoardFailsAndEveryOtherFlashHoldsTheImage) {
    const fs::path line = fs::path(FLASHWIRE_BUILD_DIR) / "e2e-tmp" / "production_line";
    fs::remove_all(line);
    fs::create_directories(line);

    std::mt19937 random(7);
    Bytes image(IMAGE_SIZE);
    for (uint8_t& b : image)
        b = static_cast<uint8_t>(random());
    const fs::path hex = line / "image.hex";
    support::write_hex(hex, image);
    Bytes expected(FLASH_SIZE, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());

    std::vector<Board> boards(BOARDS);
    for (size_t i = 0; i < BOARDS; ++i) {
        Board& board = boards[i];
        board.dir = line / ("board" + std::to_string(i));
        fs::create_directories(board.dir);
        std::vector<std::string> argv{FLASHWIRE_TARGET_BIN, "--flash-out", "flash.bin"};
        if (i == FAULTY_BOARD) argv.insert(argv.end(), {"--corrupt-byte", "200"});
        board.target = support::spawn(argv, board.dir, board.dir / "target.log");
    }
    for (Board& board : boards) {
        board.port = support::announced_port(board.dir / "target.log");
        ASSERT_FALSE(board.port.empty()) << "no pty announced in " << board.dir;
    }
    // Every target listens before the script starts, so the sessions overlap.
    std::vector<std::string> script{
        "/bin/sh", std::string(FLASHWIRE_SOURCE_DIR) + "/examples/flash-line.sh", hex.string()};
    for (const Board& board : boards)
        script.push_back(board.port);
    const char* path = std::getenv("PATH");
    Child line_run = support::spawn(script, line, line / "script.txt",
                                    {"PATH=" + fs::path(FLASHWIRE_BIN).parent_path().string() +
                                     ":" + (path != nullptr ? path : "/usr/bin:/bin")});
    EXPECT_EQ(support::wait_for(line_run, HOST_SECONDS), 1);
    EXPECT_EQ(support::read_file(line / "script.txt"),
              "FAILED (exit 1): " + boards[FAULTY_BOARD].port + ": Verify-Error\n");

    const std::string summary = "\n" + support::read_file(line / "logs" / "summary");
    for (size_t i = 0; i < BOARDS; ++i)
        check_board(i, boards[i], line, summary, expected);
}

} // namespace

#endif
