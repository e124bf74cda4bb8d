// flashwire.exe under wine against flashwire-target on a pseudo-terminal that
// wine shows as COM1: the console text through pipes, the exit code, the
// target's flash as it dumps it, and the ways a run ends early: a key, Ctrl-C,
// a target that vanishes, a port that does not exist.
#include "e2e/console_checks.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/pty.h"
#ifdef SER2NET_BIN
#include "support/serial_server.h"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using support::Bytes;
using support::Child;
using support::read_file;
using Clock = std::chrono::steady_clock;

constexpr uint32_t FLASH_SIZE = 32256; // flashwire-target's default
constexpr double HOST_SECONDS = 60;
constexpr double TARGET_END_SECONDS = 5;

// COM1's link, pointed at a device for one case and back at /dev/null when
// the case ends, however it ends. The link is replaced in one step, so that
// wine never finds it missing.
class Com1 {
  public:
    explicit Com1(const std::string& device) { point(device); }
    ~Com1() { point("/dev/null"); }
    Com1(const Com1&) = delete;
    Com1& operator=(const Com1&) = delete;

  private:
    static void point(const std::string& device) {
        fs::path link = fs::path(WINE_DIR) / "ports" / "com1";
        fs::path next = link;
        next += ".next";
        fs::remove(next);
        fs::create_symlink(device, next);
        fs::rename(next, link);
    }
};

// flashwire.exe under wine, its standard output and error read through a
// pipe. The process is wine's own (the script execs it), so a signal sent to
// it reaches the Windows program.
class WindowsRun : public support::Child {
  public:
    WindowsRun(const std::vector<std::string>& args, const fs::path& dir,
               const std::vector<std::string>& environment, bool piped_input) {
        support::Program program;
        program.argv = {"/bin/sh", WINE_ENV_SCRIPT, "run", FLASHWIRE_EXE};
        program.argv.insert(program.argv.end(), args.begin(), args.end());
        program.dir = dir;
        program.environment = environment;
        for (int n = 1; n <= 4; ++n)
            program.unset.push_back("FLASHWIRE_COM" + std::to_string(n));
        support::Streams streams;
        streams.input_pipe = piped_input;
        streams.output_pipe = true;
        support::Child::operator=(support::start(program, streams));
    }

    // Reads what it printed until the text appears; false past the bound.
    bool wait_for_output(const std::string& wanted, double seconds) {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (console().find(wanted) == std::string::npos) {
            if (Clock::now() >= deadline || !read_output(20)) return false;
        }
        return true;
    }

    // Waits for its end, reading what it prints: the exit code, -1 when it
    // had to be killed at the bound, -2 when a signal ended it.
    int finish(double seconds) {
        return support::finish_child(*this, static_cast<int>(seconds * 1000)).exit_code();
    }

    void press_key(char key) { ASSERT_EQ(write(input, &key, 1), 1); }

    // What it printed, with Windows line ends made plain.
    std::string console() const {
        std::string plain;
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i] == '\r' && i + 1 < seen.size() && seen[i + 1] == '\n') continue;
            plain += seen[i];
        }
        return plain;
    }

  private:
    // Gives false at the end of the output.
    bool read_output(int timeout_ms) {
        if (output < 0) return false;
        pollfd ready{output, POLLIN, 0};
        if (poll(&ready, 1, timeout_ms) <= 0) return true;
        char buffer[4096];
        ssize_t n = read(output, buffer, sizeof buffer);
        if (n > 0) {
            seen.append(buffer, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) return true;
        close(output);
        output = -1;
        return false;
    }
};

using e2e::expect_in_order;
using e2e::printable;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Random bytes as dir/image.hex, the HEX file flashwire.exe is given.
Bytes write_random_image(const fs::path& dir, size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes image(size);
    for (uint8_t& b : image)
        b = static_cast<uint8_t>(random());
    support::write_hex(dir / "image.hex", image);
    return image;
}

fs::path fresh_dir(const std::string& name) {
    fs::path dir = fs::path(WINE_TESTS_TMP) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

enum class Interrupt {
    none,
    ctrl_c,      // SIGINT to the wine process once the transfer runs
    kill_target, // flashwire-target killed once the transfer runs
};

struct TargetCase {
    const char* name;
    std::vector<std::string> target_args;
    size_t image_size;
    std::vector<std::string> host_args; // {hex}: the image's HEX file
    int exit_code;
    // In this order; {last} is the image's highest address as shown (%05X).
    std::vector<std::string> console;
    std::vector<std::string> absent;
    bool flash_is_image; // the dump must be the image, then erased flash
    Interrupt interrupt = Interrupt::none;
    uint32_t baud = 115200;
    double max_seconds = HOST_SECONDS;
};

void PrintTo(const TargetCase& c, std::ostream* out) {
    *out << c.name;
}

class WineTargetRun : public testing::TestWithParam<TargetCase> {};

// Once the transfer runs: Ctrl-C to the program, or the target's end.
void interrupt(const TargetCase& c, WindowsRun& host, Child& target) {
    if (c.interrupt == Interrupt::none) return;
    ASSERT_TRUE(host.wait_for_output("Program ", 20)) << printable(host.console());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (c.interrupt == Interrupt::ctrl_c) {
        kill(host.pid, SIGINT);
    } else {
        kill(target.pid, SIGKILL);
        support::wait_for(target, TARGET_END_SECONDS);
    }
}

// The target's flash as it dumped it: the image, then erased flash.
void expect_flash_is_image(const fs::path& dump, const Bytes& image) {
    std::string flash = read_file(dump);
    ASSERT_EQ(flash.size(), FLASH_SIZE) << dump;
    Bytes expected_flash(FLASH_SIZE, 0xFF);
    std::copy(image.begin(), image.end(), expected_flash.begin());
    EXPECT_TRUE(std::equal(expected_flash.begin(), expected_flash.end(), flash.begin(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
        << "flash dump " << dump << " differs from the image";
}

TEST_P(WineTargetRun, Run) {
    const TargetCase& c = GetParam();
    fs::path dir = fresh_dir(c.name);

    const Bytes image = write_random_image(dir, c.image_size, 20240613);
    char last[16];
    std::snprintf(last, sizeof last, "%05zX", c.image_size - 1);

    fs::path target_log = dir / "target.log";
    fs::path dump = dir / "flash.bin";
    std::vector<std::string> target_argv{FLASHWIRE_TARGET_BIN, "--flash-out", dump.string(),
                                         "--baud", std::to_string(c.baud)};
    target_argv.insert(target_argv.end(), c.target_args.begin(), c.target_args.end());
    Child target = support::spawn(target_argv, dir, target_log);
    std::string pty = support::announced_port(target_log);
    ASSERT_FALSE(pty.empty()) << read_file(target_log);
    Com1 com1(pty);

    std::vector<std::string> args;
    for (const std::string& a : c.host_args)
        args.push_back(replace_all(a, "{hex}", "image.hex"));
    WindowsRun host(args, dir, {}, false);
    ASSERT_GT(host.pid, 0);
    ASSERT_NO_FATAL_FAILURE(interrupt(c, host, target));
    int exit_code = host.finish(c.max_seconds);
    std::string console = host.console();
    EXPECT_EQ(exit_code, c.exit_code) << "console:\n" << printable(console);

    if (c.interrupt != Interrupt::kill_target) {
        EXPECT_EQ(support::wait_for(target, TARGET_END_SECONDS), 0)
            << "flashwire-target did not end cleanly:\n"
            << read_file(target_log);
        // However the run ended, the target was told to leave its bootloader.
        EXPECT_NE(read_file(target_log).find("exit: leaving the bootloader"), std::string::npos)
            << read_file(target_log);
    }
    std::vector<std::string> expected;
    for (const std::string& part : c.console)
        expected.push_back(replace_all(part, "{last}", last));
    expect_in_order(console, expected);
    for (const std::string& part : c.absent)
        EXPECT_EQ(console.find(part), std::string::npos)
            << "unexpected \"" << printable(part) << "\" in:\n"
            << printable(console);

    if (c.flash_is_image) expect_flash_is_image(dump, image);
}

const TargetCase target_cases[] = {
    {.name = "program_and_verify",
     .target_args = {},
     .image_size = 8000,
     .host_args = {"/P{hex}", "/V{hex}"},
     .exit_code = 0,
     // The name after the signature comes from flashwire.DEF beside the program.
     .console = {"COM 1 at 115200 Baud: ",
                 "Connected\nBootloader V1.3\nTarget: 1E950F ATmega328P\n",
                 "Program image.hex: 00000 - ", "{last} successful\n", "Verify image.hex: 00000 - ",
                 "{last} successful\n", "CRC: o.k.\n", "Elapsed time: ", " seconds\n"},
     .absent = {"failed", "Error"},
     .flash_is_image = true},
    {.name = "one_wire_line",
     .target_args = {"--one-wire"},
     .image_size = 1500,
     .host_args = {"/P{hex}", "/V{hex}"},
     .exit_code = 0,
     .console = {"\bConnected (One wire)\n", "Program image.hex: ", "{last} successful\n",
                 "Verify image.hex: ", "{last} successful\n", "CRC: o.k.\n"},
     .absent = {"failed", "Error"},
     .flash_is_image = true},
    {.name = "target_with_a_wrong_crc",
     .target_args = {"--corrupt-byte", "200"},
     .image_size = 1000,
     .host_args = {"/P{hex}"},
     .exit_code = 1,
     .console = {"{last} successful\n", "CRC-Error\n"},
     .absent = {"CRC: o.k."},
     .flash_is_image = false},
    {.name = "ctrl_c_during_transfer",
     // Slow enough that the transfer is still running when Ctrl-C comes.
     .target_args = {"--write-time", "20000"},
     .image_size = 16000,
     .host_args = {"/P{hex}", "/V{hex}"},
     .exit_code = 2,
     .console = {"Program image.hex: 00000 - ", "\nAborted\n"},
     .absent = {"successful", "Elapsed"},
     .flash_is_image = false,
     .interrupt = Interrupt::ctrl_c,
     .max_seconds = 20},
    {.name = "target_vanishes_mid_transfer",
     .target_args = {},
     .image_size = 4000, // over 4 s at 9600 bit/s
     .host_args = {"/B9600", "/P{hex}"},
     .exit_code = 1,
     .console = {"Program image.hex: ", "Lost connection to COM1: "},
     .absent = {"successful", "CRC: o.k."},
     .flash_is_image = false,
     .interrupt = Interrupt::kill_target,
     .baud = 9600,
     .max_seconds = 15},
};

INSTANTIATE_TEST_SUITE_P(Cases, WineTargetRun, testing::ValuesIn(target_cases),
                         [](const testing::TestParamInfo<TargetCase>& info) {
                             return std::string(info.param.name);
                         });

// A pseudo-terminal with nobody serving it: whatever flashwire sends is read
// and kept, nothing is answered.
class SilentLine {
  public:
    SilentLine() {
        if (!pty.ok()) return;
        device = pty.name;
        reader = std::thread([this] {
            while (!stop) {
                pollfd ready{master, POLLIN, 0};
                if (poll(&ready, 1, 20) <= 0) continue;
                char buffer[256];
                ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0) heard.append(buffer, static_cast<size_t>(n));
                // No one has the other side open yet, or no longer.
                if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~SilentLine() {
        stop = true;
        if (reader.joinable()) reader.join();
    }
    SilentLine(const SilentLine&) = delete;
    SilentLine& operator=(const SilentLine&) = delete;

    // The line rate the device is set to, as termios shows it from this side.
    speed_t speed() const {
        termios settings{};
        return tcgetattr(master, &settings) == 0 ? cfgetospeed(&settings) : B0;
    }
    bool set_speed(speed_t speed) {
        termios settings{};
        return tcgetattr(master, &settings) == 0 && cfsetspeed(&settings, speed) == 0 &&
               tcsetattr(master, TCSANOW, &settings) == 0;
    }

    // Only once the reader has stopped.
    std::string received() {
        stop = true;
        if (reader.joinable()) reader.join();
        return heard;
    }

    std::string device;

  private:
    // Nobody holds the slave side open but the program under test.
    support::PtyPair pty{{.open_slave = false}};
    const int master = pty.master;
    std::atomic<bool> stop{false};
    std::thread reader;
    std::string heard;
};

TEST(WineRun, AKeyDuringTheHandshakeAborts) {
    fs::path dir = fresh_dir("key_during_handshake");
    SilentLine line;
    ASSERT_FALSE(line.device.empty());
    Com1 com1(line.device);

    WindowsRun host({}, dir, {}, true);
    ASSERT_GT(host.pid, 0);
    ASSERT_TRUE(host.wait_for_output("COM 1 at 115200 Baud:", 20)) << printable(host.console());
    // Several passes of the init string, and the spinner going.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    host.press_key('x');
    EXPECT_EQ(host.finish(10), 2) << printable(host.console());
    std::string console = host.console();
    EXPECT_EQ(console.rfind("COM 1 at 115200 Baud:  ", 0), 0u) << printable(console);
    EXPECT_GE(console.size(), 9u);
    EXPECT_EQ(console.substr(console.size() - 9), "\nAborted\n") << printable(console);
    // The init string went out on the pseudo-terminal that COM1 names.
    EXPECT_NE(line.received().find("Tovu"), std::string::npos);
}

// A target that falls silent after two blocks: the host waits up to 72 ticks
// (about 4 s) for the third block's acknowledgement, and Ctrl-C must end that
// wait at once, not when it runs out.
// Ctrl-C once the target (--silent-after 2) has fallen silent in the middle
// of a block: the wait for its acknowledgement ends at once.
void expect_ctrl_c_aborts_block_wait(WindowsRun& host, const fs::path& target_log) {
    ASSERT_GT(host.pid, 0);
    ASSERT_TRUE(host.wait_for_output("Program image.hex: ", 20)) << printable(host.console());
    ASSERT_TRUE(support::wait_for_text(target_log, "fault: silent", 5)) << read_file(target_log);
    // Well inside the wait for the acknowledgement.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(host.pid, SIGINT);
    const auto interrupted = Clock::now();
    EXPECT_TRUE(host.wait_for_output("\nAborted\n", 5)) << printable(host.console());
    const double seconds = std::chrono::duration<double>(Clock::now() - interrupted).count();
    EXPECT_LT(seconds, 1.0) << printable(host.console());
    EXPECT_EQ(host.finish(10), 2) << printable(host.console());
    EXPECT_EQ(host.console().find("Program-Error"), std::string::npos) << printable(host.console());
}

TEST(WineRun, CtrlCDuringABlockWaitAbortsAtOnce) {
    fs::path dir = fresh_dir("ctrl_c_during_block_wait");
    write_random_image(dir, 4000, 11);
    fs::path target_log = dir / "target.log";
    Child target = support::spawn({FLASHWIRE_TARGET_BIN, "--silent-after", "2"}, dir, target_log);
    std::string pty = support::announced_port(target_log);
    ASSERT_FALSE(pty.empty()) << read_file(target_log);
    Com1 com1(pty);

    WindowsRun host({"/Pimage.hex"}, dir, {}, false);
    expect_ctrl_c_aborts_block_wait(host, target_log);
}

// The first Ctrl-C lets the run finish through its exit routine; a second one
// during that routine ends the process at once, still as an abort (exit code
// 2), with the port's settings put back. At 300 bit/s the routine's closing
// bytes and its wait leave time for the second.
TEST(WineRun, ASecondCtrlCEndsTheRunAtOnceAsAnAbort) {
    fs::path dir = fresh_dir("second_ctrl_c");
    SilentLine line;
    ASSERT_FALSE(line.device.empty());
    ASSERT_TRUE(line.set_speed(B9600));
    Com1 com1(line.device);

    WindowsRun host({"/B300"}, dir, {}, false);
    ASSERT_GT(host.pid, 0);
    ASSERT_TRUE(host.wait_for_output("COM 1 at 300 Baud:", 20)) << printable(host.console());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(line.speed(), B300);
    kill(host.pid, SIGINT);
    ASSERT_TRUE(host.wait_for_output("\nAborted\n", 5)) << printable(host.console());
    kill(host.pid, SIGINT);
    EXPECT_EQ(host.finish(10), 2) << printable(host.console());
    EXPECT_EQ(line.speed(), B9600);
}

TEST(WineRun, TheBuiltInTargetRunsAtTheLineRate) {
    fs::path dir = fresh_dir("builtin_target");
    write_random_image(dir, 2000, 7);

    WindowsRun host({"/D", "/Pimage.hex", "/Vimage.hex"}, dir, {}, false);
    ASSERT_GT(host.pid, 0);
    EXPECT_EQ(host.finish(HOST_SECONDS), 0) << printable(host.console());
    std::string console = host.console();
    expect_in_order(console, {"Program image.hex: ", "007CF successful\n", "Verify image.hex: ",
                              "007CF successful\n", "CRC: o.k.\n", "Elapsed time: "});
    // The emulated line is paced by the Windows clock: the time shown covers
    // the image's bytes crossing the line twice at 115200 bit/s, and not
    // much more.
    size_t at = console.find("Elapsed time: ");
    ASSERT_NE(at, std::string::npos);
    double elapsed = std::stod(console.substr(at + 14));
    double line_seconds = 2 * 2000 * 10 / 115200.0;
    EXPECT_GE(elapsed, line_seconds - 1 / 18.2) << printable(console);
    EXPECT_LE(elapsed, 3 * line_seconds + 1) << printable(console);
}

TEST(WineRun, APortThatDoesNotExist) {
    // Wine maps no port this high (the machine's own ports follow COM4), so
    // the name leads nowhere.
    ASSERT_FALSE(fs::exists(fs::symlink_status(fs::path(WINE_DIR) / "prefix/dosdevices/com250")));
    fs::path dir = fresh_dir("missing_port");
    WindowsRun host({}, dir, {"FLASHWIRE_COM1=COM250"}, false);
    ASSERT_GT(host.pid, 0);
    EXPECT_EQ(host.finish(20), 1) << printable(host.console());
    // Then the ports the system lists (wine's COM1 to COM4 at least) and how
    // to name one.
    expect_in_order(host.console(),
                    {"COM 1 at 115200 Baud:  ", "Cannot open COM250: ", "\nSerial ports present:\n",
                     "  COM1\n",
                     "Choose one with FLASHWIRE_COM1, for example set FLASHWIRE_COM1="});
}

#ifdef SER2NET_BIN
// Winsock and the Telnet layer of the Windows program: one program-and-verify
// through ser2net with RFC 2217, of an image of 0xFF and 0xA5 runs.
TEST(WineRun, ProgramsAndVerifiesThroughSer2netWithRfc2217) {
    fs::path dir = fresh_dir("rfc2217");
    support::SerialServer server(dir, SER2NET_BIN, FLASHWIRE_TARGET_BIN, true, {});
    ASSERT_NE(server.port, 0) << read_file(dir / "target.txt") << read_file(dir / "ser2net.txt");
    const Bytes image = support::awkward_image(2048);
    support::write_hex(dir / "image.hex", image);
    WindowsRun host({"/Pimage.hex", "/Vimage.hex"}, dir,
                    {"FLASHWIRE_COM1=rfc2217://127.0.0.1:" + std::to_string(server.port)}, false);
    ASSERT_GT(host.pid, 0);
    EXPECT_EQ(host.finish(HOST_SECONDS), 0) << printable(host.console());
    expect_in_order(host.console(), {"COM 1 at 115200 Baud:  ", "Connected\n", "successful\n",
                                     "successful\n", "CRC: o.k.\n"});
    EXPECT_EQ(support::wait_for(server.target, TARGET_END_SECONDS), 0)
        << read_file(dir / "target.txt");
    const std::string dump = read_file(dir / "flash.bin");
    Bytes expected = image;
    expected.resize(FLASH_SIZE, 0xFF);
    EXPECT_TRUE(Bytes(dump.begin(), dump.end()) == expected) << "flash dump " << dir / "flash.bin";
}

// The same over the network: Winsock's wait is woken by Ctrl-C too.
TEST(WineRun, CtrlCDuringABlockWaitThroughSer2netAbortsAtOnce) {
    fs::path dir = fresh_dir("ctrl_c_rfc2217");
    write_random_image(dir, 4000, 11);
    support::SerialServer server(dir, SER2NET_BIN, FLASHWIRE_TARGET_BIN, true,
                                 {"--silent-after", "2"});
    ASSERT_NE(server.port, 0) << read_file(dir / "target.txt") << read_file(dir / "ser2net.txt");
    WindowsRun host({"/Pimage.hex"}, dir,
                    {"FLASHWIRE_COM1=rfc2217://127.0.0.1:" + std::to_string(server.port)}, false);
    expect_ctrl_c_aborts_block_wait(host, dir / "target.txt");
}
#endif

TEST(WineRun, HelpWaitsForAKeyAndEndsWithExitCode2) {
    fs::path dir = fresh_dir("help");
    // Standard input at its end: no key will come, and none is waited for.
    WindowsRun host({"/?"}, dir, {}, false);
    ASSERT_GT(host.pid, 0);
    EXPECT_EQ(host.finish(20), 2) << printable(host.console());
    expect_in_order(host.console(),
                    {"/?\t\t Get this help message\n", "/Bnnnn\t\t Define baud rate\n",
                     "/Istring\t Init string\n", "Press any Key ! "});
    EXPECT_EQ(host.console().find("COM "), std::string::npos) << printable(host.console());
}

} // namespace
