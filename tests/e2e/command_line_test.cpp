// The real flashwire with the words people type out of habit, with the
// settings of the environment, and against a pseudo-terminal on which no
// bootloader ever answers. Standard input is the null device, so no key can
// end a wait.
#include "support/child_process.h"
#include "support/files.h"
#include "support/pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <regex>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string ANNOUNCEMENT = "COM 1 at 115200 Baud:  ";
const std::string NOTICE = "No key can end this wait (standard input has ended); set "
                           "FLASHWIRE_CONNECT_TIMEOUT=seconds to give up.";
const support::Bytes CLOSING = {0xA5, 0x80, 0xA5, 0xA5, 0xA5, 0x05};
// Never a device of the machine.
const std::string NO_DEVICE = "FLASHWIRE_COM1=/nonexistent/flashwire-e2e";

// Removes and recreates a per-test folder under the build tree, so an out.txt left by an earlier
// run can never pass for this one.
fs::path fresh_dir(const std::string& name) {
    fs::path dir = fs::path(FLASHWIRE_BUILD_DIR) / "e2e-tmp" / ("command_line_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Uses the steady clock, so a change of the wall clock during a run cannot shorten or stretch the
// measured time.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Only backspaces are made visible, as "\b", so the spinner's and the progress line's steps can be
// read in a failure message; every other character is copied unchanged.
std::string printable(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\b' ? std::string("\\b") : std::string(1, c);
    return out;
}

// A pseudo-terminal that plays a board with no bootloader: it takes all that
// comes and never answers.
struct SilentBoard {
    // The master side is what the reader thread polls; the program under test is pointed at the
    // slave through pty.name.
    support::PtyPair pty;
    // Read by the reader thread on each pass; the destructor sets it to end the loop.
    std::atomic<bool> stop{false};
    std::mutex lock;
    // Every byte the program wrote to the line, in order; guarded by lock because the reader
    // thread appends while the test reads.
    support::Bytes heard;
    std::thread reader;

    // No thread is started when the pseudo-terminal could not be made; the tests then stop on the
    // empty pty.name.
    SilentBoard() {
        if (!pty.ok()) return;
        reader = std::thread([this] {
            while (!stop) {
                pollfd in{pty.master, POLLIN, 0};
                // The 20 ms poll timeout bounds how long the thread takes to notice stop, so the
                // destructor's join returns promptly even on a silent line.
                if (poll(&in, 1, 20) <= 0) continue;
                uint8_t buffer[4096];
                ssize_t n = read(pty.master, buffer, sizeof buffer);
                // End of file and read errors are not treated as the end: the thread keeps polling
                // until stop is set.
                if (n <= 0) continue;
                std::lock_guard<std::mutex> guard(lock);
                heard.insert(heard.end(), buffer, buffer + n);
            }
        });
    }
    // Joining here, before the members are destroyed, keeps the thread from touching heard or the
    // pseudo-terminal after they are gone.
    ~SilentBoard() {
        stop = true;
        if (reader.joinable()) reader.join();
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the thread goes on
    // appending.
    support::Bytes bytes() {
        std::lock_guard<std::mutex> guard(lock);
        return heard;
    }
};

// The size check comes first, so the subtraction can never wrap when the tail is longer than the
// text.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Help must be the same text for /?, -h and --help, with exit code 2; --version exits 0 with a
// single version line. NO_DEVICE keeps any run from reaching a real port.
TEST(CommandLine, HelpWordsAndVersion) {
    const fs::path dir = fresh_dir("words");
    auto run = [&](const std::string& argument, int& code) {
        support::Child host = support::spawn({FLASHWIRE_BIN, "/Pfw.hex", argument}, dir,
                                             dir / "out.txt", {NO_DEVICE});
        code = support::wait_for(host, 10);
        return support::read_file(dir / "out.txt");
    };
    int code = -1;
    const std::string help = run("/?", code);
    ASSERT_EQ(code, 2);
    // This prompt is what marks the output of /? as the help screen; the other words are then
    // compared against it byte for byte.
    ASSERT_NE(help.find("Press any Key ! "), std::string::npos) << help;
    for (const char* word : {"-h", "--help"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(run(word, code), help);
        EXPECT_EQ(code, 2);
    }
    const std::string version = run("--version", code);
    EXPECT_EQ(code, 0);
    // regex_match has to cover the whole output, so any extra line or missing final newline fails.
    EXPECT_TRUE(std::regex_match(version, std::regex("flashwire [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version;
}

// An unusable setting must end the run with exit code 1 and one line, before the line is written
// to or configured.
TEST(CommandLine, BadSettingIsOneLineBeforeThePortIsOpened) {
    const fs::path dir = fresh_dir("bad_setting");
    struct Case {
        std::string setting;
        std::string line_start;
    };
    const Case cases[] = {
        {"FLASHWIRE_CONNECT_TIMEOUT=-3", "Cannot use FLASHWIRE_CONNECT_TIMEOUT=\"-3\": "},
        {"FLASHWIRE_RESET=dsr", "Cannot use FLASHWIRE_RESET=\"dsr\": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        SilentBoard board;
        ASSERT_FALSE(board.pty.name.empty());
        // The slave's settings before the run; if the program had set the line up, its c_cflag or
        // output speed would differ afterwards.
        termios before{};
        tcgetattr(board.pty.slave, &before);
        support::Child host = support::spawn({FLASHWIRE_BIN, "/Pfw.hex"}, dir, dir / "out.txt",
                                             {"FLASHWIRE_COM1=" + board.pty.name, c.setting});
        EXPECT_EQ(support::wait_for(host, 10), 1);
        const std::string output = support::read_file(dir / "out.txt");
        // rfind with position 0 only matches at the start, so this checks that the output begins
        // with the quoted setting.
        EXPECT_EQ(output.rfind(c.line_start, 0), 0u) << output;
        EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
        // 100 ms is five of the reader's 20 ms polls, time enough for any byte the program sent to
        // land in heard.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(board.bytes().empty());
        termios after{};
        tcgetattr(board.pty.slave, &after);
        EXPECT_EQ(after.c_cflag, before.c_cflag) << "the line was set up";
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before)) << "the line was set up";
    }
}

// With a bound of 1 s, a board that never answers ends the run with exit code 1 within 1 to 3 s,
// and the board still hears the closing sequence.
TEST(CommandLine, BoundedWaitForASilentBoard) {
    const fs::path dir = fresh_dir("silent");
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        std::string start; // {port} stands for the device
    };
    const Case cases[] = {
        {"bound", {"FLASHWIRE_CONNECT_TIMEOUT=1"}, ANNOUNCEMENT},
        // A pseudo-terminal has no modem lines: one warning, no pulse, the
        // same run.
        {"bound and reset",
         {"FLASHWIRE_CONNECT_TIMEOUT=1", "FLASHWIRE_RESET=dtr:500"},
         ANNOUNCEMENT + "\n{port} has no modem lines: FLASHWIRE_RESET ignored\n" + ANNOUNCEMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentBoard board;
        ASSERT_FALSE(board.pty.name.empty());
        std::vector<std::string> environment = c.settings;
        environment.push_back("FLASHWIRE_COM1=" + board.pty.name);
        // Taken before the spawn, so the measured time includes the start of the process.
        const auto start = Clock::now();
        support::Child host =
            support::spawn({FLASHWIRE_BIN, "/Pfw.hex"}, dir, dir / "out.txt", environment);
        EXPECT_EQ(support::wait_for(host, 15), 1);
        const double seconds = seconds_since(start);
        // The bound, the exit routine's 3 ticks, and the start of a process.
        EXPECT_GE(seconds, 1.0);
        EXPECT_LT(seconds, 3.0);

        // Only the first "{port}" is replaced; 6 is its length.
        std::string expected_start = c.start;
        if (size_t at = expected_start.find("{port}"); at != std::string::npos)
            expected_start.replace(at, 6, board.pty.name);
        const std::string output = support::read_file(dir / "out.txt");
        EXPECT_EQ(output.rfind(expected_start, 0), 0u) << printable(output);
        EXPECT_TRUE(ends_with(output, "\nNo answer from the bootloader within 1 s\n"))
            << printable(output);
        // The notice is only for an unbounded wait; with a bound set it must not appear.
        EXPECT_EQ(output.find(NOTICE), std::string::npos) << printable(output);

        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const support::Bytes heard = board.bytes();
        const support::Bytes first_pass = {'T', 'o', 'v', 'u', 0xFF};
        // Strictly greater, so the prefix and the closing sequence fit without overlapping and
        // both std::equal calls stay inside heard.
        ASSERT_GT(heard.size(), first_pass.size() + CLOSING.size());
        EXPECT_TRUE(std::equal(first_pass.begin(), first_pass.end(), heard.begin()));
        EXPECT_TRUE(std::equal(CLOSING.begin(), CLOSING.end(), heard.end() - CLOSING.size()))
            << "no closing sequence at the end of " << heard.size() << " bytes";
    }
}

// Without a bound the wait is endless: the notice must come, on a line of its own and no sooner
// than 3 s, and SIGTERM then ends the run with exit code 2 and "Aborted".
TEST(CommandLine, NoticeWhenNoKeyCanEndTheWait) {
    const fs::path dir = fresh_dir("notice");
    SilentBoard board;
    ASSERT_FALSE(board.pty.name.empty());
    const auto start = Clock::now();
    support::Child host = support::spawn({FLASHWIRE_BIN, "/Pfw.hex"}, dir, dir / "out.txt",
                                         {"FLASHWIRE_COM1=" + board.pty.name});
    ASSERT_TRUE(support::wait_for_text(dir / "out.txt", NOTICE + "\n" + ANNOUNCEMENT, 10))
        << printable(support::read_file(dir / "out.txt"));
    EXPECT_GE(seconds_since(start), 3.0);
    // SIGTERM is the only way out of this wait, since standard input is the null device.
    kill(host.pid, SIGTERM);
    EXPECT_EQ(support::wait_for(host, 10), 2);
    const std::string output = support::read_file(dir / "out.txt");
    // The notice is a line of its own, once; the spinner goes on after the
    // announcement that follows it.
    const size_t notice = output.find("\n" + NOTICE + "\n" + ANNOUNCEMENT);
    ASSERT_NE(notice, std::string::npos) << printable(output);
    // The search resumes two characters into the match, past the newline and the notice's first
    // letter, so finding the same notice again is impossible.
    EXPECT_EQ(output.find(NOTICE, notice + 2), std::string::npos) << printable(output);
    // The output must start with the announcement followed by a backspace and '/', the spinner's
    // first step.
    EXPECT_EQ(output.rfind(ANNOUNCEMENT + "\b/", 0), 0u) << printable(output);
    EXPECT_TRUE(ends_with(output, "\nAborted\n")) << printable(output);
}

} // namespace
