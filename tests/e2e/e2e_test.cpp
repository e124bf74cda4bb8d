// The real flashwire against the real flashwire-target over a pseudo-terminal
// pair, and against its built-in target (/D): console text, exit code, and the
// target's flash as it dumps it.
#include "e2e/console_checks.h"
#include "support/child_process.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using support::Bytes;
using support::Child;
using support::read_file;
using support::spawn;
using support::wait_for;
using support::wait_for_text;
using support::write_file;
using Clock = std::chrono::steady_clock;

// Used as the default image size, as the size a flash dump must have, and, plus one, as the size
// of the too_large image.
constexpr uint32_t DEFAULT_FLASH_SIZE = 32256; // the emulated target's default

// Every child has a time bound; past it the child is killed and the case fails.
constexpr double HOST_SECONDS = 60;
// Bound on the target's own exit, after the host has ended or after it was killed.
constexpr double TARGET_END_SECONDS = 5;
// About 0.0549 s, so 72 ticks come to about 3.96 s.
constexpr double TICK_SECONDS = 1 / 18.2;

enum class Image {
    sample,    // examples/blink.hex
    random,    // random bytes
    escapes,   // mostly 0x13 and 0xA5, with the bytes they turn into
    too_large, // random, one byte more than the flash
};

enum class Flash {
    unchecked,
    equals_image, // the image, then erased flash
    differs,      // not the image: a fault reached the flash
    untouched,    // still all 0xFF
};

// One end-to-end run; the fields with defaults may be left out of the designated initializers
// below, which must name the fields in this order.
struct Scenario {
    const char* name;
    bool builtin; // /D: flashwire's own emulated target, no flashwire-target
    // Appended after the target's fixed arguments (flash dump, baud and an optional preload).
    std::vector<std::string> target_args;
    Image image;
    // Zero means DEFAULT_FLASH_SIZE; ignored for the sample and for too_large.
    size_t image_size;
    std::vector<std::string> host_args; // {hex} stands for the image's HEX file
    int exit_code;
    // Must appear in this order; {hex} as above, {last} the image's highest
    // address as flashwire prints it (%05lX).
    std::vector<std::string> console;
    // Checked as written: unlike console, no placeholder is substituted.
    std::vector<std::string> absent;
    Flash flash;
    // Passed to wait_for for the host; a longer run fails the case.
    double max_seconds = HOST_SECONDS;
    double min_seconds = 0; // the host's run takes at least this long
    bool kill_target_mid_transfer = false;
    bool preload_flash = false; // the flash holds the image before the run (--flash-in)
    uint32_t line_bytes = 0;    // bytes that the Elapsed time must cover on the line
    // Given to the target as --baud and used for the line time; the host's own rate comes from a
    // /B in host_args.
    uint32_t baud = 115200;
};

// The search resumes after the inserted text, so a replacement that contains from is not replaced
// again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The fixed seed makes every run of a kind and size produce the same bytes, so a failure can be
// reproduced. For escapes each byte is drawn from the eight-entry table by random() % 8.
Bytes make_image(Image kind, size_t size) {
    std::mt19937 random(20240613);
    Bytes bytes(size);
    const uint8_t tricky[] = {0x13, 0xA5, 0x13, 0xA5, 0x93, 0x25, 0x80, 0xFF};
    for (uint8_t& b : bytes) {
        b = kind == Image::escapes ? tricky[random() % sizeof tricky]
                                   : static_cast<uint8_t>(random());
    }
    return bytes;
}

using e2e::expect_in_order;
using e2e::printable;

// The number right after the 14 characters of "Elapsed time: "; -1 when that text is missing,
// which fails the lower-bound check in check_console.
double elapsed_shown(const std::string& console) {
    size_t at = console.find("Elapsed time: ");
    return at == std::string::npos ? -1 : std::stod(console.substr(at + 14));
}

// Lets gtest print a parameter by its name.
void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

class EndToEnd : public testing::TestWithParam<Scenario> {};

// The scenario's image as a HEX file: the sample, or its bytes through
// objcopy; last is the image's highest address as shown (%05X).
struct ImageFiles {
    // Left empty for the sample, which is then only checked through the console.
    Bytes image;
    std::string hex;
    std::string last;
};

// The sample is used by its path relative to the source folder, where the host runs (see Run). Any
// other image is written as image.bin and turned into Intel HEX by objcopy. last is size - 1 in
// five hex digits: 700 bytes give "002BB", the default 32256 give "07DFF".
void make_image_files(const Scenario& s, const fs::path& dir, ImageFiles& files) {
    if (s.image == Image::sample) {
        files.hex = "examples/blink.hex";
        return;
    }
    size_t size = s.image_size ? s.image_size : DEFAULT_FLASH_SIZE;
    // too_large ignores image_size: it is always one byte over the flash.
    if (s.image == Image::too_large) size = DEFAULT_FLASH_SIZE + 1;
    files.image = make_image(s.image, size);
    write_file(dir / "image.bin", files.image);
    std::string objcopy = "objcopy -I binary -O ihex '" + (dir / "image.bin").string() + "' '" +
                          (dir / "image.hex").string() + "'";
    // A fatal failure here only returns from this function; Run stops on it through
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(std::system(objcopy.c_str()), 0) << objcopy;
    files.hex = (dir / "image.hex").string();
    char digits[32];
    std::snprintf(digits, sizeof digits, "%05zX", size - 1);
    files.last = digits;
}

#ifdef FLASHWIRE_TARGET_BIN
// The dump at flash.bin is what check_flash reads. A preload uses the image.bin that
// make_image_files wrote, so it needs a non-sample image.
std::vector<std::string> target_argv(const Scenario& s, const fs::path& dir) {
    std::vector<std::string> argv{FLASHWIRE_TARGET_BIN, "--flash-out", (dir / "flash.bin").string(),
                                  "--baud", std::to_string(s.baud)};
    if (s.preload_flash) {
        argv.push_back("--flash-in");
        argv.push_back((dir / "image.bin").string());
    }
    argv.insert(argv.end(), s.target_args.begin(), s.target_args.end());
    return argv;
}
#endif

// The console holds the scenario's parts in order and none of its absent
// ones, and the time shown covers the line's bytes.
void check_console(const Scenario& s, const std::string& console, const ImageFiles& files,
                   const std::string& port) {
    // Each console part with {hex}, {last} and {port} filled in, in the order expect_in_order
    // wants them.
    std::vector<std::string> expected;
    for (const std::string& part : s.console)
        expected.push_back(
            replace_all(replace_all(replace_all(part, "{hex}", files.hex), "{last}", files.last),
                        "{port}", port));
    expect_in_order(console, expected);
    for (const std::string& part : s.absent)
        EXPECT_EQ(console.find(part), std::string::npos)
            << "unexpected \"" << printable(part) << "\" in:\n"
            << printable(console);
    if (s.line_bytes) {
        // The time shown cannot be shorter than the line needs for the bytes.
        double line_seconds = s.line_bytes * 10.0 / s.baud;
        EXPECT_GE(elapsed_shown(console), line_seconds - TICK_SECONDS) << printable(console);
        EXPECT_LE(elapsed_shown(console), 3 * line_seconds + 1) << printable(console);
    }
}

// The target's flash as it dumped it: the image then erased bytes, or
// erased only, or (for a fault) anything but the image.
void check_flash(const Scenario& s, const fs::path& dump, const Bytes& image) {
    // The dump must cover the whole flash. The expected flash is all 0xFF with the image copied to
    // its start, except for untouched; differs passes only when the dump does not match.
    std::string flash = read_file(dump);
    ASSERT_EQ(flash.size(), DEFAULT_FLASH_SIZE) << "flash dump " << dump;
    Bytes expected_flash(DEFAULT_FLASH_SIZE, 0xFF);
    if (s.flash != Flash::untouched) std::copy(image.begin(), image.end(), expected_flash.begin());
    bool same = std::equal(expected_flash.begin(), expected_flash.end(), flash.begin(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
    EXPECT_EQ(same, s.flash != Flash::differs) << "flash dump " << dump;
}

// Builds the image, starts flashwire-target when the scenario uses one and takes the port it
// announces, runs the host against that port, optionally kills the target partway, then checks
// exit code, time, console and flash.
TEST_P(EndToEnd, Run) {
    const Scenario& s = GetParam();
    fs::path dir = fs::path(FLASHWIRE_BUILD_DIR) / "e2e-tmp" / s.name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    ImageFiles files;
    ASSERT_NO_FATAL_FAILURE(make_image_files(s, dir, files));

    // Stays /dev/null for /D runs, which use flashwire's own target; it is also what {port}
    // becomes in their console parts.
    std::string port = "/dev/null";
    Child target;
    fs::path target_log = dir / "target.log";
    if (!s.builtin) {
#ifdef FLASHWIRE_TARGET_BIN
        target = spawn(target_argv(s, dir), dir, target_log);
        port = support::announced_port(target_log);
        ASSERT_FALSE(port.empty()) << read_file(target_log);
#else
        GTEST_SKIP() << "flashwire-target is not built";
#endif
    }

    std::vector<std::string> argv{FLASHWIRE_BIN};
    for (const std::string& a : s.host_args)
        argv.push_back(replace_all(a, "{hex}", files.hex));
    fs::path console_file = dir / "console.txt";
    auto started = Clock::now();
    // The sample's relative path only resolves from the source folder; generated images sit in the
    // case's own folder.
    Child host = spawn(argv, s.image == Image::sample ? fs::path(FLASHWIRE_SOURCE_DIR) : dir,
                       console_file, {"FLASHWIRE_COM1=" + port});
    // Waits for the transfer to start, then 300 ms more; at 9600 Baud the 4000-byte image takes
    // over 4 s, so the kill falls mid-transfer.
    if (s.kill_target_mid_transfer) {
        EXPECT_TRUE(wait_for_text(console_file, "Program ", 10)) << read_file(console_file);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(target.pid, SIGKILL);
        wait_for(target, TARGET_END_SECONDS);
    }
    int exit_code = wait_for(host, s.max_seconds);
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::string console = read_file(console_file);

    // A spawned target must end with exit code 0 and log that it left the bootloader.
    if (target.pid > 0) {
        EXPECT_EQ(wait_for(target, TARGET_END_SECONDS), 0)
            << "flashwire-target did not end cleanly:\n"
            << read_file(target_log);
        // Every run that reached the target ends with the closing sequence.
        EXPECT_NE(read_file(target_log).find("exit: leaving the bootloader"), std::string::npos)
            << read_file(target_log);
    }

    EXPECT_EQ(exit_code, s.exit_code) << "console:\n" << printable(console);
    // Lower bound on the run; target_falls_silent uses it to show that the full 72 ticks were
    // waited.
    EXPECT_GE(seconds, s.min_seconds);
    check_console(s, console, files, port);
    if (s.flash != Flash::unchecked) check_flash(s, dir / "flash.bin", files.image);
}

// Shared expected text for the emulated device and its reported sizes; 32256 matches
// DEFAULT_FLASH_SIZE.
const std::string CONNECTED_DEVICE = "Connected\nBootloader V1.3\nTarget: 1E950F ";
const std::string SIZES = "Buffer: 128 Byte\nSize available: 32256 Byte\n";

// One test per row, named after it. In progress lines each "\b\b\b\b\b" overwrites the previous
// five-digit address, so "00080\b\b\b\b\b00100 failed!" means the failure came after the block at
// 00080. The silent target must take between 72 ticks (about 3.96 s) and 3 s more.
const Scenario scenarios[] = {
    {.name = "full_flash_random",
     .builtin = false,
     .target_args = {},
     .image = Image::random,
     .image_size = 0,
     .host_args = {"/P{hex}", "/V{hex}"},
     .exit_code = 0,
     .console = {"COM 1 at 115200 Baud: ", CONNECTED_DEVICE, SIZES,
                 "Program {hex}: 00000 - 00000\b\b\b\b\b00080", "{last} successful\n",
                 "Verify {hex}: 00000 - ", "{last} successful\n", "CRC: o.k.\n",
                 "Elapsed time: ", " seconds\n\n"},
     .absent = {"failed"},
     .flash = Flash::equals_image,
     .line_bytes = 2 * DEFAULT_FLASH_SIZE},
    {.name = "escape_bytes",
     .builtin = false,
     .target_args = {},
     .image = Image::escapes,
     .image_size = 700,
     .host_args = {"/P{hex}", "/V{hex}"},
     .exit_code = 0,
     .console = {"Program {hex}: 00000 - ", "00280\b\b\b\b\b002BB successful\n",
                 "Verify {hex}: 00000 - ", "002BB successful\n", "CRC: o.k.\n"},
     .absent = {},
     .flash = Flash::equals_image},
    {.name = "one_wire_line",
     .builtin = false,
     .target_args = {"--one-wire"},
     .image = Image::escapes,
     .image_size = 300,
     .host_args = {"/P{hex}", "/V{hex}"},
     .exit_code = 0,
     .console = {"\bConnected (One wire)\n", "Program {hex}: ", "{last} successful\n",
                 "Verify {hex}: ", "{last} successful\n", "CRC: o.k.\n"},
     .absent = {},
     .flash = Flash::equals_image},
    {.name = "crc_not_offered",
     .builtin = false,
     .target_args = {"--no-crc"},
     .image = Image::random,
     .image_size = 500,
     .host_args = {"/P{hex}", "/V{hex}"},
     .exit_code = 0,
     .console = {"{last} successful\n", "{last} successful\n", "Elapsed time: "},
     .absent = {"CRC"},
     .flash = Flash::equals_image},
    {.name = "verify_not_offered",
     .builtin = false,
     .target_args = {"--no-verify"},
     .image = Image::random,
     .image_size = 500,
     .host_args = {"/P{hex}", "/V{hex}"},
     .exit_code = 0,
     .console = {"{last} successful\n", "Verify not available\n", "CRC: o.k.\n"},
     .absent = {},
     .flash = Flash::equals_image},
    {.name = "verify_preloaded_flash",
     .builtin = false,
     .target_args = {},
     .image = Image::random,
     .image_size = 1000,
     .host_args = {"/V{hex}"},
     .exit_code = 0,
     .console = {"Verify {hex}: 00000 - ", "{last} successful\n", "CRC: o.k.\n"},
     .absent = {"Program"},
     .flash = Flash::equals_image,
     .preload_flash = true},
    {.name = "verify_erased_flash",
     .builtin = false,
     .target_args = {},
     .image = Image::random,
     .image_size = 1000,
     .host_args = {"/V{hex}"},
     .exit_code = 1,
     .console = {"Verify {hex}: 00000 - ", "{last} failed!\n", "Verify-Error\n"},
     .absent = {"successful"},
     .flash = Flash::untouched},
    {.name = "corrupted_byte_program_only",
     .builtin = false,
     .target_args = {"--corrupt-byte", "200"},
     .image = Image::random,
     .image_size = 1000,
     .host_args = {"/P{hex}"},
     .exit_code = 1,
     .console = {"{last} successful\n", "CRC-Error\n"},
     .absent = {"CRC: o.k."},
     .flash = Flash::differs},
    {.name = "corrupted_byte_program_and_verify",
     .builtin = false,
     .target_args = {"--corrupt-byte", "200"},
     .image = Image::random,
     .image_size = 1000,
     .host_args = {"/P{hex}", "/V{hex}"},
     .exit_code = 1,
     .console = {"Program {hex}: ", "{last} successful\n", "Verify {hex}: ", "{last} failed!\n",
                 "Verify-Error\n"},
     .absent = {"CRC: o.k."},
     .flash = Flash::differs},
    {.name = "dropped_byte",
     .builtin = false,
     .target_args = {"--drop-byte", "50"},
     .image = Image::random,
     .image_size = 100, // within the first block, so the stream still ends
     .host_args = {"/P{hex}"},
     .exit_code = 1,
     .console = {"{last} successful\n", "CRC-Error\n"},
     .absent = {"CRC: o.k."},
     .flash = Flash::differs},
    {.name = "target_falls_silent",
     .builtin = false,
     .target_args = {"--silent-after", "1"},
     .image = Image::random,
     .image_size = 1000,
     .host_args = {"/P{hex}", "/V{hex}"},
     .exit_code = 1,
     .console = {"Program {hex}: 00000 - 00000\b\b\b\b\b00080\b\b\b\b\b00100 failed!\n",
                 "Program-Error\n"},
     .absent = {"Verify", "CRC: o.k."},
     .flash = Flash::unchecked,
     // The block acknowledgement is waited for 72 ticks, and no longer.
     .max_seconds = 72 * TICK_SECONDS + 3,
     .min_seconds = 72 * TICK_SECONDS},
    {.name = "wrong_block_acknowledgement",
     .builtin = false,
     .target_args = {"--bad-ack", "2"},
     .image = Image::random,
     .image_size = 1000,
     .host_args = {"/P{hex}"},
     .exit_code = 1,
     .console = {"00080\b\b\b\b\b00100 failed!\n", "Program-Error\n"},
     .absent = {"successful"},
     .flash = Flash::unchecked,
     .max_seconds = 72 * TICK_SECONDS},
    {.name = "target_killed_mid_transfer",
     .builtin = false,
     .target_args = {},
     .image = Image::random,
     .image_size = 4000, // over 4 s at 9600 bit/s
     .host_args = {"/B9600", "/P{hex}"},
     .exit_code = 1,
     .console = {"Program {hex}: ", "{port}"},
     .absent = {"successful", "CRC: o.k."},
     .flash = Flash::unchecked,
     .max_seconds = 10,
     .kill_target_mid_transfer = true,
     .baud = 9600},
    {.name = "builtin_target_sample",
     .builtin = true,
     .target_args = {},
     .image = Image::sample,
     .image_size = 0,
     .host_args = {"/D", "/Pexamples/blink.hex", "/Vexamples/blink.hex"},
     .exit_code = 0,
     .console =
         {"COM 1 at 115200 Baud: ", CONNECTED_DEVICE, SIZES,
          "Program examples/blink.hex: 00000 - 00000\b\b\b\b\b00080\b\b\b\b\b000A1 successful\n",
          "Verify examples/blink.hex: 00000 - 00000\b\b\b\b\b00080\b\b\b\b\b000A1 successful\n",
          "CRC: o.k.\n", "Elapsed time: ", " seconds\n\n"},
     .absent = {"failed"},
     .flash = Flash::unchecked,
     .max_seconds = 10,
     .line_bytes = 2 * 0xA2},
    {.name = "builtin_target_slow_line",
     .builtin = true,
     .target_args = {},
     .image = Image::random,
     .image_size = 2000,
     .host_args = {"/D", "/C3", "/B19200", "/P{hex}", "/V{hex}"},
     .exit_code = 0,
     .console = {"COM 3 at 19200 Baud: ", "Program {hex}: ", "{last} successful\n",
                 "Verify {hex}: ", "{last} successful\n", "CRC: o.k.\n"},
     .absent = {"failed"},
     .flash = Flash::unchecked,
     .max_seconds = 20,
     .line_bytes = 2 * 2000,
     .baud = 19200},
    {.name = "builtin_target_image_too_large",
     .builtin = true,
     .target_args = {},
     .image = Image::too_large,
     .image_size = 0,
     .host_args = {"/D", "/P{hex}"},
     .exit_code = 1,
     .console = {SIZES, "Hex-file to large for target!\n"},
     .absent = {"successful"},
     .flash = Flash::unchecked,
     .max_seconds = 10},
};

// The scenario's name becomes the test name, so names must be unique and use only characters gtest
// accepts, as the underscores here do.
INSTANTIATE_TEST_SUITE_P(Scenarios, EndToEnd, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
