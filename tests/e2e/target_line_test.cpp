// flashwire-target's line: the byte counts it reports at the end of a
// session, which the benchmark's ideal times rest on, the line model's
// timing of an answer, --timing and --unpaced.
#include "support/child_process.h"
#include "support/files.h"
#include "support/pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#ifdef FLASHWIRE_TARGET_BIN

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path fresh_dir(const std::string& name) {
    fs::path dir = fs::path(FLASHWIRE_BUILD_DIR) / "e2e-tmp" / ("line_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Reads until the byte comes; false when it does not within the bound.
bool read_until_byte(int fd, uint8_t wanted, int bound_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(bound_ms);
    while (Clock::now() < end) {
        pollfd in{fd, POLLIN, 0};
        uint8_t byte = 0;
        if (poll(&in, 1, 20) == 1 && read(fd, &byte, 1) == 1 && byte == wanted) return true;
    }
    return false;
}

// A session played by hand: the init string, the answer, the exit command.
TEST(TargetLine, CountsEveryByteEachWayAndTheEchoesApart) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* counts;
    };
    const Case cases[] = {
        {"two_wire", {}, "line: 7 bytes from the host, 1 bytes to the host, 0 echoes"},
        {"one_wire", {"--one-wire"}, "line: 7 bytes from the host, 1 bytes to the host, 7 echoes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = fresh_dir(c.name);
        std::vector<std::string> argv{FLASHWIRE_TARGET_BIN};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        support::Child tool = support::spawn(argv, dir, dir / "log.txt");
        std::string port = support::announced_port(dir / "log.txt");
        ASSERT_FALSE(port.empty()) << support::read_file(dir / "log.txt");
        int fd = support::open_raw(port);
        ASSERT_GE(fd, 0) << port;
        const uint8_t wake[] = {'T', 'o', 'v', 'u', 0xFF};
        const uint8_t leave[] = {0xA5, 0x05};
        EXPECT_EQ(write(fd, wake, sizeof wake), static_cast<ssize_t>(sizeof wake));
        EXPECT_TRUE(read_until_byte(fd, 0xA6, 2000));
        EXPECT_EQ(write(fd, leave, sizeof leave), static_cast<ssize_t>(sizeof leave));
        EXPECT_TRUE(support::wait_for_text(dir / "log.txt", "exit: leaving the bootloader", 5));
        close(fd);
        EXPECT_EQ(support::wait_for(tool, 5), 0);
        std::string log = support::read_file(dir / "log.txt");
        EXPECT_NE(log.find(c.counts), std::string::npos) << log;
    }
}

// At 300 bit/s a byte takes 33 ms. The host answers A6 at once with A5 A5:
// those two bytes cannot start on the wire before the A6 has arrived, so
// RPL_OK comes three byte times after the host read the A6, not two. After
// RPL_OK the host waits 200 ms before A5 05; --timing counts both answers
// of the host as turns, and the wait in their sum.
TEST(TargetLine, TheHostsAnswerStartsOnceTheReplyHasArrivedAndItsDelayIsATurn) {
    constexpr double BYTE_MS = 10 * 1000.0 / 300;
    constexpr int HOST_WAIT_MS = 200;
    fs::path dir = fresh_dir("turn");
    support::Child tool =
        support::spawn({FLASHWIRE_TARGET_BIN, "--baud=300", "--timing"}, dir, dir / "log.txt");
    std::string port = support::announced_port(dir / "log.txt");
    ASSERT_FALSE(port.empty()) << support::read_file(dir / "log.txt");
    int fd = support::open_raw(port);
    ASSERT_GE(fd, 0) << port;
    const uint8_t wake[] = {'T', 'o', 'v', 'u', 0xFF};
    const uint8_t lead[] = {0xA5, 0xA5};
    const uint8_t leave[] = {0xA5, 0x05};
    EXPECT_EQ(write(fd, wake, sizeof wake), static_cast<ssize_t>(sizeof wake));
    ASSERT_TRUE(read_until_byte(fd, 0xA6, 3000));
    auto heard = Clock::now();
    EXPECT_EQ(write(fd, lead, sizeof lead), static_cast<ssize_t>(sizeof lead));
    ASSERT_TRUE(read_until_byte(fd, 0xAA, 3000));
    double answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - heard).count();
    EXPECT_GE(answer_ms, 3 * BYTE_MS - 1);
    usleep(HOST_WAIT_MS * 1000);
    EXPECT_EQ(write(fd, leave, sizeof leave), static_cast<ssize_t>(sizeof leave));
    EXPECT_TRUE(support::wait_for_text(dir / "log.txt", "exit: leaving the bootloader", 5));
    close(fd);
    EXPECT_EQ(support::wait_for(tool, 5), 0);
    std::string log = support::read_file(dir / "log.txt");
    size_t at = log.find(" turn ");
    ASSERT_NE(at, std::string::npos) << log;
    long long turns = 0;
    double sum_ms = 0;
    ASSERT_EQ(std::sscanf(log.c_str() + at, " turn %lld/%lf", &turns, &sum_ms), 2) << log;
    EXPECT_EQ(turns, 2) << log;
    EXPECT_GE(sum_ms, HOST_WAIT_MS) << log;
}

// At 2 bit/s the line model takes 5 seconds a byte: the answer to the init
// string would come after half a minute. Without the model it comes at once.
TEST(TargetLine, UnpacedAnswersWithoutLineTime) {
    fs::path dir = fresh_dir("unpaced");
    support::Child tool =
        support::spawn({FLASHWIRE_TARGET_BIN, "--baud=2", "--unpaced"}, dir, dir / "log.txt");
    std::string port = support::announced_port(dir / "log.txt");
    ASSERT_FALSE(port.empty()) << support::read_file(dir / "log.txt");
    int fd = support::open_raw(port);
    ASSERT_GE(fd, 0) << port;
    const uint8_t wake[] = {'T', 'o', 'v', 'u', 0xFF};
    EXPECT_EQ(write(fd, wake, sizeof wake), static_cast<ssize_t>(sizeof wake));
    EXPECT_TRUE(read_until_byte(fd, 0xA6, 3000));
    close(fd);
    EXPECT_EQ(support::wait_for(tool, 5), 0);
    EXPECT_NE(support::read_file(dir / "log.txt").find("full speed (no line model)"),
              std::string::npos);
}

} // namespace

#endif
