// /D with the emulated board's settings from FLASHWIRE_TARGET: a rehearsal
// against a board like the user's, whose flash --flash-out shows byte for byte.
#include "e2e/console_checks.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/hex_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using support::Bytes;

// Intel HEX of the bytes placed at address (linear address records as needed).
std::string hex_text(const Bytes& bytes, uint32_t address) {
    // page starts at ~0u so that the first data record always gets an address record first. For
    // example, address 0x11000 gives a type-04 record for page 0x0001, then 16-byte data records
    // at offsets 0x1000 through 0x1FF0.
    std::string text;
    uint32_t page = ~0u;
    for (size_t at = 0; at < bytes.size(); at += 16) {
        uint32_t here = address + static_cast<uint32_t>(at);
        if ((here >> 16) != page) {
            page = here >> 16;
            // The page goes out high byte first, as Intel HEX expects.
            const uint8_t value[2] = {static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page)};
            support::append_hex_record(text, 0x04, 0, value, 2);
        }
        // The last record holds only the bytes that are left.
        const auto n = static_cast<uint32_t>(std::min<size_t>(16, bytes.size() - at));
        support::append_hex_record(text, 0x00, static_cast<uint16_t>(here & 0xFFFF),
                                   bytes.data() + at, n);
    }
    // The type-01 record marks the end of the file.
    support::append_hex_record(text, 0x01, 0, nullptr, 0);
    return text;
}

struct BoardCase {
    const char* name;
    // FLASHWIRE_TARGET; {dump} stands for the flash dump's path, {flash_in}
    // for a flash image that holds the image already
    std::string board;
    uint32_t address; // where the image lies
    size_t image_size;
    // Also the size of the 0xFF-filled buffer the image is copied into for comparison.
    uint32_t flash_size; // the dump's expected size; 0: no dump expected
    int exit_code;
    std::vector<std::string> console; // in this order
    std::vector<std::string> absent;
    // Each letter becomes one option followed by the HEX path, in this order.
    const char* actions = "PV"; // /P, /V, in this order
    // Without /D, COM1 names a device that does not exist: the board's
    // settings must not matter.
    bool builtin = true;
};

void PrintTo(const BoardCase& c, std::ostream* out) {
    *out << c.name;
}

class BuiltinBoard : public testing::TestWithParam<BoardCase> {};

// Each case gets a fresh directory under the build tree and an image from the fixed seed 7. The
// placeholders in the board settings are replaced before the host starts.
TEST_P(BuiltinBoard, Run) {
    const BoardCase& c = GetParam();
    fs::path dir = fs::path(FLASHWIRE_BUILD_DIR) / "e2e-tmp" / (std::string("board_") + c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::mt19937 random(7);
    Bytes image(c.image_size);
    for (uint8_t& b : image)
        b = static_cast<uint8_t>(random());
    fs::path hex = dir / "image.hex";
    std::string text = hex_text(image, c.address);
    support::write_file(hex, Bytes(text.begin(), text.end()));
    fs::path dump = dir / "flash.bin";
    std::string board = c.board;
    // Only the first occurrence of each placeholder is replaced.
    if (size_t at = board.find("{dump}"); at != std::string::npos)
        board.replace(at, 6, dump.string());
    if (size_t at = board.find("{flash_in}"); at != std::string::npos) {
        fs::path flash_in = dir / "flash_in.bin";
        // The flash is 0xFF up to the image address, followed by the image. A verify-only run
        // therefore finds the image already there.
        Bytes flash(c.address, 0xFF);
        flash.insert(flash.end(), image.begin(), image.end());
        support::write_file(flash_in, flash);
        board.replace(at, 10, flash_in.string());
    }

    fs::path console_file = dir / "console.txt";
    std::vector<std::string> argv{FLASHWIRE_BIN};
    std::vector<std::string> environment{"FLASHWIRE_TARGET=" + board};
    // Without /D, the port name points at a path inside the case directory that is never created,
    // so opening the port fails.
    if (c.builtin)
        argv.push_back("/D");
    else
        environment.push_back("FLASHWIRE_COM1=" + (dir / "no-such-port").string());
    for (const char* action = c.actions; *action != '\0'; ++action)
        argv.push_back(std::string("/") + *action + hex.string());
    support::Child host = support::spawn(argv, dir, console_file, environment);
    EXPECT_EQ(support::wait_for(host, 60), c.exit_code);
    std::string console = support::read_file(console_file);
    e2e::expect_in_order(console, c.console);
    for (const std::string& part : c.absent)
        EXPECT_EQ(console.find(part), std::string::npos) << "\"" << part << "\" in:\n" << console;

    // With no dump expected, the host must not have created the file.
    if (c.flash_size == 0) {
        EXPECT_FALSE(fs::exists(dump)) << "a flash dump was written";
        return;
    }
    // The dump must be the whole flash: 0xFF everywhere except the image at its address.
    Bytes expected(c.flash_size, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin() + c.address);
    std::string flash = support::read_file(dump);
    EXPECT_TRUE(Bytes(flash.begin(), flash.end()) == expected)
        << "the flash dump (" << flash.size() << " bytes) is not the image at 0x" << std::hex
        << c.address;
}

// Worked numbers: 0x11000 + 4096 - 1 is 0x11FFF, and 0x12000 is 73728. A 3000-byte image at 0 ends
// at 0xBB7. Settings errors end with code 1 before "COM 1" is printed.
const BoardCase board_cases[] = {
    {"one_wire",
     "--one-wire --flash-out {dump}",
     0,
     3000,
     0x7E00,
     0,
     {"Connected (One wire)\n", " successful\n", " successful\n", "CRC: o.k.\n"},
     {"failed"}},
    {"large_flash_high_address",
     "--flash-size 0x12000 --buffer-size 1024 --write-time 1000 --flash-out {dump}",
     0x11000,
     4096,
     0x12000,
     0,
     {"Size available: 73728 Byte\n", "11FFF successful\n", "CRC: o.k.\n"},
     {"failed"},
     "P"},
    {"no_crc_offered",
     "--no-crc --signature 1E9587 --boot-version 2.7 --flash-out {dump}",
     0,
     600,
     0x7E00,
     0,
     {"Bootloader V2.7\n", "Target: 1E9587", " successful\n", "Elapsed time: "},
     {"CRC", "failed"}},
    {"bad_value",
     "--buffer-size 0",
     0,
     16,
     0,
     1,
     {"FLASHWIRE_TARGET: invalid value '0' for --buffer-size\n"},
     {"COM 1", "Connected"}},
    {"unknown_option",
     "--one-wire --bogus",
     0,
     16,
     0,
     1,
     {"FLASHWIRE_TARGET: unknown option --bogus\n"},
     {"COM 1"}},
    {"preloaded_flash_verifies",
     "--flash-in {flash_in} --flash-out {dump}",
     0,
     3000,
     0x7E00,
     0,
     {"image.hex: 00000 - ", "00BB7 successful\n", "CRC: o.k.\n"},
     {"failed", "Program "},
     "V"},
    // Told before anything is sent, not after the whole run.
    {"unwritable_flash_out",
     "--flash-out {dump}/flash.bin",
     0,
     16,
     0,
     1,
     {"FLASHWIRE_TARGET: cannot write flash image ",
      "/flash.bin/flash.bin: No such file or directory\n"},
     {"COM 1"}},
    {"without_builtin_target",
     "--flash-out {dump}",
     0,
     16,
     0,
     1,
     {"COM 1 at 115200 Baud:  ", "Cannot open ", "no-such-port"},
     {"Connected", "successful"},
     "PV",
     false},
};

// Each instance is named after its case, which the case names allow because they hold only letters
// and underscores.
INSTANTIATE_TEST_SUITE_P(Settings, BuiltinBoard, testing::ValuesIn(board_cases),
                         [](const testing::TestParamInfo<BoardCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
