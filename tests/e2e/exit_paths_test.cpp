// Every way the real flashwire ends, run from a non-interactive parent with a
// pseudo-terminal as stdin: the terminal's and the serial device's settings
// come back as they were, the final message is the last output, and device
// errors are one line each with exit code 1.
#include "support/child_process.h"
#include "support/files.h"
#include "support/pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef FLASHWIRE_TARGET_BIN

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double RUN_SECONDS = 20;
constexpr uid_t NOBODY = 65534;

fs::path fresh_dir(const std::string& name) {
    fs::path dir = fs::path(FLASHWIRE_BUILD_DIR) / "e2e-tmp" / ("exit_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// count bytes that repeat only every 251.
support::Bytes pattern_image(size_t count) {
    support::Bytes image(count);
    for (size_t at = 0; at < count; ++at)
        image[at] = static_cast<uint8_t>(at * 7 % 251);
    return image;
}

// A terminal for flashwire's standard input, as a user's would be.
using Terminal = support::PtyPair;

struct Settings {
    termios tio{};
    bool operator==(const Settings& other) const {
        return tio.c_iflag == other.tio.c_iflag && tio.c_oflag == other.tio.c_oflag &&
               tio.c_cflag == other.tio.c_cflag && tio.c_lflag == other.tio.c_lflag &&
               cfgetispeed(&tio) == cfgetispeed(&other.tio) &&
               cfgetospeed(&tio) == cfgetospeed(&other.tio) &&
               std::memcmp(tio.c_cc, other.tio.c_cc, sizeof tio.c_cc) == 0;
    }
};

Settings settings_of(int fd) {
    Settings s;
    tcgetattr(fd, &s.tio);
    return s;
}

// A copy of flashwire that another user can run: the build folder may lie
// under a home directory that only its owner may enter.
struct ProgramForOthers {
    fs::path dir;
    fs::path program;
    ProgramForOthers() {
        std::string pattern = (fs::temp_directory_path() / "flashwire-others-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        dir = pattern;
        std::error_code error;
        if (!fs::copy_file(FLASHWIRE_BIN, dir / "flashwire", error)) return;
        program = dir / "flashwire";
        chmod(dir.c_str(), 0755);
        chmod(program.c_str(), 0755);
    }
    ~ProgramForOthers() {
        std::error_code error;
        if (!dir.empty()) fs::remove_all(dir, error);
    }
    ProgramForOthers(const ProgramForOthers&) = delete;
    ProgramForOthers& operator=(const ProgramForOthers&) = delete;
};

// flashwire with the terminal as stdin and its output in a pipe; as_nobody
// runs the copy in others' folder as the user nobody.
support::Child start_host(const std::vector<std::string>& args, const std::string& device,
                          int terminal, const ProgramForOthers* as_nobody = nullptr) {
    support::Program program;
    program.argv = {FLASHWIRE_BIN};
    program.argv.insert(program.argv.end(), args.begin(), args.end());
    program.environment = {"FLASHWIRE_COM1=" + device};
    if (as_nobody != nullptr) {
        program.argv[0] = as_nobody->program.string();
        program.dir = as_nobody->dir;
        program.user = NOBODY;
    }
    support::Streams streams;
    streams.input_fd = terminal;
    streams.output_pipe = true;
    return support::start(program, streams);
}

// Reads until the output holds the text; false at the end of output or after seconds.
bool read_output_until(support::Child& host, const std::string& text,
                       double seconds = RUN_SECONDS) {
    return support::read_until(host, text, static_cast<int>(seconds * 1000));
}

// "exit N" or "signal N"; reads the rest of the output first.
std::string finish(support::Child& host) {
    return support::finish_child(host, static_cast<int>(RUN_SECONDS * 1000)).how();
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string printable(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\b' ? std::string("\\b") : std::string(1, c);
    return out;
}

enum class Act {
    none,
    key,         // a key on the terminal while connecting
    sigint,      // while programming
    sigterm,     // while connecting
    kill_target, // the device vanishes while programming
};

struct Case {
    const char* name;
    std::vector<std::string> target_args;
    Act act;
    const char* act_after; // output that shows the moment has come
    const char* ending;
    std::string last_output; // {port} stands for the device
    bool target_leaves;      // the closing sequence reached an awake target
};

// Once the moment of the case has come: the key, the signal or the device's loss.
void act(const Case& c, support::Child& host, support::Child& target, const Terminal& terminal) {
    if (c.act == Act::none) return;
    ASSERT_TRUE(read_output_until(host, c.act_after)) << printable(host.seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    switch (c.act) {
    case Act::none:
        break;
    case Act::key:
        ASSERT_EQ(write(terminal.master, "k", 1), 1);
        break;
    case Act::sigint:
        kill(host.pid, SIGINT);
        break;
    case Act::sigterm:
        kill(host.pid, SIGTERM);
        break;
    case Act::kill_target:
        kill(target.pid, SIGKILL);
        support::wait_for(target, 5);
        break;
    }
}

void expect_last_output(const Case& c, const std::string& seen, const std::string& port) {
    std::string last = c.last_output;
    if (size_t at = last.find("{port}"); at != std::string::npos) last.replace(at, 6, port);
    if (c.act == Act::kill_target) {
        // One line naming the device, after the progress line.
        size_t at = seen.rfind(last);
        ASSERT_NE(at, std::string::npos) << printable(seen);
        EXPECT_EQ(seen.find('\n', at + last.size()), seen.size() - 1) << printable(seen);
    } else {
        EXPECT_TRUE(ends_with(seen, last)) << printable(seen);
    }
}

TEST(ExitPaths, SettingsComeBackAndTheFinalMessageIsTheLastOutput) {
    const Case cases[] = {
        {"normal end", {}, Act::none, "", "exit 0", " seconds\n\n", true},
        {"error", {"--bad-ack", "2"}, Act::none, "", "exit 1", " failed!\nProgram-Error\n", true},
        {"key abort", {"--init", "Zzzz"}, Act::key, "Baud:  ", "exit 2", "\nAborted\n", false},
        {"SIGINT", {}, Act::sigint, "Program ", "exit 2", "\nAborted\n", true},
        {"SIGTERM", {"--init", "Zzzz"}, Act::sigterm, "Baud:  ", "exit 2", "\nAborted\n", false},
        {"device unplugged",
         {},
         Act::kill_target,
         "Program ",
         "exit 1",
         "\nLost connection to {port}: ",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir(std::to_string(&c - cases));
        support::write_hex(dir / "image.hex", pattern_image(4096));
        std::vector<std::string> target_argv{FLASHWIRE_TARGET_BIN, "--write-time", "20000"};
        target_argv.insert(target_argv.end(), c.target_args.begin(), c.target_args.end());
        support::Child target = support::spawn(target_argv, dir, dir / "target.log");
        const std::string port = support::announced_port(dir / "target.log");
        ASSERT_FALSE(port.empty()) << support::read_file(dir / "target.log");

        Terminal terminal;
        ASSERT_GE(terminal.slave, 0);
        const Settings terminal_before = settings_of(terminal.slave);
        // Held only where the device stays, so that its loss is a real hang-up.
        std::optional<int> line;
        if (c.act != Act::kill_target) line = open(port.c_str(), O_RDWR | O_NOCTTY);
        const Settings line_before = line ? settings_of(*line) : Settings{};

        support::Child host =
            start_host({"/P" + (dir / "image.hex").string(), "/V" + (dir / "image.hex").string()},
                       port, terminal.slave);
        ASSERT_NO_FATAL_FAILURE(act(c, host, target, terminal));
        const std::string ending = finish(host);
        EXPECT_EQ(ending, c.ending) << printable(host.seen);
        ASSERT_NO_FATAL_FAILURE(expect_last_output(c, host.seen, port));
        EXPECT_TRUE(settings_of(terminal.slave) == terminal_before);
        if (line) {
            EXPECT_TRUE(settings_of(*line) == line_before);
            close(*line);
        }
        // The key was taken without echo.
        char echoed = 0;
        fcntl(terminal.master, F_SETFL, O_NONBLOCK);
        EXPECT_EQ(read(terminal.master, &echoed, 1), -1) << "echoed " << echoed;
        if (c.target_leaves) {
            EXPECT_TRUE(
                support::wait_for_text(dir / "target.log", "exit: leaving the bootloader", 5))
                << support::read_file(dir / "target.log");
        }
    }
}

// The error's line comes first; lines of hints may follow it.
struct DeviceError {
    const char* name;
    std::string device;
    bool denied;
    std::string reason;
    std::string hint; // a piece of the lines after it ("" when there are none)
};

void expect_one_line_error(const DeviceError& e, const ProgramForOthers* as_nobody) {
    Terminal terminal;
    const Settings before = settings_of(terminal.slave);
    support::Child host = start_host({"/Pimage.hex"}, e.device, terminal.slave, as_nobody);
    EXPECT_EQ(finish(host), "exit 1");
    const std::string line =
        "COM 1 at 115200 Baud:  \nCannot open " + e.device + ": " + e.reason + "\n";
    EXPECT_EQ(host.seen.substr(0, line.size()), line);
    const std::string hints = host.seen.substr(std::min(line.size(), host.seen.size()));
    if (e.hint.empty()) {
        EXPECT_EQ(hints, "");
    } else {
        EXPECT_NE(hints.find(e.hint), std::string::npos) << hints;
        EXPECT_TRUE(ends_with(hints, "\n")) << hints;
    }
    EXPECT_TRUE(settings_of(terminal.slave) == before);
}

TEST(ExitPaths, DeviceErrorsAreOneLineWithExitCode1) {
    const fs::path dir = fresh_dir("device_errors");
    const std::string regular_file = (dir / "plain").string();
    close(open(regular_file.c_str(), O_CREAT | O_WRONLY, 0666));

    // A tty that flashwire may not open, and one already taken by a flashwire
    // run. Root opens any device, so as root the run is nobody's and the tty
    // root's alone; otherwise the tty's mode shuts out its owner too.
    const bool root = geteuid() == 0;
    support::Child guarded_target =
        support::spawn({FLASHWIRE_TARGET_BIN}, dir, dir / "guarded.log");
    const std::string guarded = support::announced_port(dir / "guarded.log");
    ASSERT_FALSE(guarded.empty());
    ASSERT_EQ(chmod(guarded.c_str(), root ? 0600 : 0000), 0);
    ProgramForOthers for_nobody;
    ASSERT_FALSE(for_nobody.program.empty());
    support::Child busy_target =
        support::spawn({FLASHWIRE_TARGET_BIN, "--init", "Zzzz"}, dir, dir / "busy.log");
    const std::string busy = support::announced_port(dir / "busy.log");
    ASSERT_FALSE(busy.empty());
    Terminal first_terminal;
    support::Child first = start_host({}, busy, first_terminal.slave);
    ASSERT_TRUE(read_output_until(first, "Baud:  "));

    const DeviceError errors[] = {
        {"missing device", (dir / "missing").string(), false, "No such file or directory",
         "FLASHWIRE_COM1=/dev/"},
        {"regular file", regular_file, false, "not a terminal device", ""},
        {"null device", "/dev/null", false, "not a terminal device", ""},
        {"permission denied", guarded, true,
         "Permission denied (the user needs access to the device; on Debian, membership in the "
         "dialout group)",
         guarded + " belongs to user "},
        {"in use by another flashwire", busy, false, "in use by another program",
         "Held open by process " + std::to_string(first.pid) + " (flashwire)\n"},
    };
    for (const DeviceError& e : errors) {
        SCOPED_TRACE(e.name);
        expect_one_line_error(e, e.denied && root ? &for_nobody : nullptr);
    }
    kill(first.pid, SIGINT);
    EXPECT_EQ(finish(first), "exit 2");
}

} // namespace

#endif
