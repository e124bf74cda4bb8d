// flashwire-target as a program: its command line and the ways a session ends.
#include "support/child_process.h"
#include "support/files.h"
#include "support/pty.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#ifdef FLASHWIRE_TARGET_BIN

namespace {

namespace fs = std::filesystem;
using support::Bytes;

// Each test starts from an empty directory, so a log or flash dump from an earlier run cannot
// satisfy a search or a comparison.
fs::path fresh_dir(const std::string& name) {
    fs::path dir = fs::path(FLASHWIRE_BUILD_DIR) / "e2e-tmp" / ("tool_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(TargetTool, CommandLine) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string said;
    };
    // The cases expect 2 when an option or argument is rejected and 1 when a named file or device
    // cannot be used.
    const Case cases[] = {
        {"help", {"--help"}, 0, "Usage: flashwire-target [OPTION]..."},
        {"buffer size 0", {"--buffer-size", "0"}, 2, "invalid value '0' for --buffer-size"},
        {"signature too wide", {"--signature", "1000000"}, 2, "for --signature"},
        {"version without minor", {"--boot-version", "1"}, 2, "invalid bootloader version '1'"},
        {"unknown option", {"--bogus"}, 2, "--bogus"},
        {"stray argument", {"extra"}, 2, "unexpected argument 'extra'"},
        {"missing flash image", {"--flash-in", "missing.bin"}, 1, "missing.bin"},
        {"flash image too large",
         {"--flash-size", "4", "--flash-in", "five.bin"},
         1,
         "five.bin is larger than the flash of 4 bytes"},
        {"missing device", {"--device", "/nonexistent/tty"}, 1, "cannot open /nonexistent/tty"},
    };
    fs::path dir = fresh_dir("command_line");
    // five.bin holds 5 bytes, one more than the 4-byte flash that the "flash image too large" case
    // sets.
    support::write_file(dir / "five.bin", Bytes(5, 0x00));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{FLASHWIRE_TARGET_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // spawn truncates out.txt, so each case finds only its own output even though all of them
        // share one directory.
        support::Child tool = support::spawn(argv, dir, dir / "out.txt");
        EXPECT_EQ(support::wait_for(tool, 5), c.exit_code);
        EXPECT_NE(support::read_file(dir / "out.txt").find(c.said), std::string::npos)
            << support::read_file(dir / "out.txt");
    }
}

TEST(TargetTool, SignalEndsTheSessionAndTheFlashIsSaved) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        fs::path dir = fresh_dir("signal_" + std::to_string(signal));
        Bytes before{1, 2, 3, 0x13, 0xA5, 0, 0xFF, 9};
        support::write_file(dir / "in.bin", before);
        support::Child tool = support::spawn({FLASHWIRE_TARGET_BIN, "--flash-size", "16",
                                              "--flash-in", "in.bin", "--flash-out", "out.bin"},
                                             dir, dir / "log.txt");
        // Sending the signal only once the tool logs that it is waiting for the init string means
        // it arrives during a session rather than during startup.
        ASSERT_FALSE(support::announced_port(dir / "log.txt").empty());
        ASSERT_TRUE(support::wait_for_text(dir / "log.txt", "waiting for the init string", 5));
        kill(tool.pid, signal);
        // wait_for gives -2 for a process that a signal ended, so 0 means the tool caught the
        // signal and exited by itself.
        EXPECT_EQ(support::wait_for(tool, 5), 0);
        std::string log = support::read_file(dir / "log.txt");
        EXPECT_NE(
            log.find(signal == SIGINT ? "session ended: interrupted" : "session ended: terminated"),
            std::string::npos)
            << log;
        Bytes expected = before;
        // The 8 loaded bytes come out padded to the 16-byte flash with 0xFF, the value the saved
        // dump holds where nothing was loaded.
        expected.resize(16, 0xFF);
        std::string saved = support::read_file(dir / "out.bin");
        EXPECT_EQ(Bytes(saved.begin(), saved.end()), expected);
    }
}

TEST(TargetTool, SessionEndsWhenTheHostClosesThePty) {
    fs::path dir = fresh_dir("host_closes");
    // The init string takes the escapes of flashwire's /I.
    support::Child tool =
        support::spawn({FLASHWIRE_TARGET_BIN, "--init", "Go\\101"}, dir, dir / "log.txt");
    std::string port = support::announced_port(dir / "log.txt");
    ASSERT_FALSE(port.empty()) << support::read_file(dir / "log.txt");

    int fd = support::open_raw(port);
    ASSERT_GE(fd, 0) << port;
    const uint8_t wake[] = {'G', 'o', 'A', 0xFF};
    ASSERT_EQ(write(fd, wake, sizeof wake), static_cast<ssize_t>(sizeof wake));
    pollfd in{fd, POLLIN, 0};
    // The poll bounds the wait at 2 seconds, so a target that never answers fails the test instead
    // of blocking the read that follows.
    ASSERT_EQ(poll(&in, 1, 2000), 1);
    uint8_t answer = 0;
    EXPECT_EQ(read(fd, &answer, 1), 1);
    EXPECT_EQ(answer, 0xA6);
    // Closing the only host end of the pty is what the tool must notice for the session to end
    // with "the host closed the line".
    close(fd);

    EXPECT_EQ(support::wait_for(tool, 5), 0);
    EXPECT_NE(support::read_file(dir / "log.txt").find("session ended: the host closed the line"),
              std::string::npos)
        << support::read_file(dir / "log.txt");
}

} // namespace

#endif
