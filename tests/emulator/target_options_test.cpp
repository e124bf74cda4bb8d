/*
 * Tests how words, from a command line or from whitespace-split environment text, become
 * BoardOptions: the emulated target's TargetSettings plus the flash_in and flash_out paths. It
 * also tests reading and writing flash images. parse_board_options fills a caller's BoardOptions
 * in place and reports a status and message. apply_board_option sets a single option named in
 * full. split_option_words turns text into words. Parsed and expected options are compared through
 * describe, so any field that changes by mistake shows in the failure text.
 */
#include "emulator/target_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<std::string>;

// Every field, so that a case that sets one thing also proves that nothing
// else moved.
std::string describe(const BoardOptions& o) {
    // Signature and version print in hexadecimal and the rest in decimal, with bools as 1 or 0, so
    // 0x1E9587 reads 1e9587.
    const TargetSettings& s = o.settings;
    std::ostringstream text;
    text << std::hex << "signature " << s.signature << ", version " << s.version << std::dec
         << ", buffer " << s.buffer_size << ", flash " << s.flash_size << ", init '"
         << s.init_string << "', one-wire " << s.one_wire << ", crc " << s.crc_offered
         << ", verify " << s.verify_offered << ", write " << s.block_write_ns << " ns, in '"
         << o.flash_in << "', out '" << o.flash_out << "'";
    return text.str();
}

TEST(TargetOptions, AcceptedOptions) {
    struct Case {
        Words words;
        std::function<void(BoardOptions&)> expect; // applied to the defaults
    };
    // Versions are major.minor in hexadecimal, one byte each, so "2.A" gives 0x020A. The write
    // time is in microseconds: 250 gives 250'000 ns and 10000000 gives 10^10 ns. --init decodes
    // three-digit octal escapes only, so \101 becomes 'A' while \12 is kept as typed. An empty
    // --flash-in= restores the empty default, and the last repeat of an option wins.
    const Case cases[] = {
        {{}, [](BoardOptions&) {}},
        {{"--signature", "1E9587"}, [](BoardOptions& o) { o.settings.signature = 0x1E9587; }},
        {{"--signature=0x1e9587"}, [](BoardOptions& o) { o.settings.signature = 0x1E9587; }},
        {{"--signature", "FFFFFF"}, [](BoardOptions& o) { o.settings.signature = 0xFFFFFF; }},
        {{"--boot-version", "2.A"}, [](BoardOptions& o) { o.settings.version = 0x020A; }},
        {{"--boot-version=FF.0"}, [](BoardOptions& o) { o.settings.version = 0xFF00; }},
        // The sizes take C's prefixes: 0x for hexadecimal, 0 for octal.
        {{"--buffer-size", "0x100"}, [](BoardOptions& o) { o.settings.buffer_size = 256; }},
        {{"--buffer-size=65536"}, [](BoardOptions& o) { o.settings.buffer_size = 65536; }},
        {{"--buffer-size", "1"}, [](BoardOptions& o) { o.settings.buffer_size = 1; }},
        {{"--flash-size", "010"}, [](BoardOptions& o) { o.settings.flash_size = 8; }},
        {{"--flash-size", "0"}, [](BoardOptions& o) { o.settings.flash_size = 0; }},
        {{"--flash-size=16777215"}, [](BoardOptions& o) { o.settings.flash_size = 0xFFFFFF; }},
        {{"--write-time", "250"}, [](BoardOptions& o) { o.settings.block_write_ns = 250'000; }},
        {{"--write-time=0"}, [](BoardOptions& o) { o.settings.block_write_ns = 0; }},
        {{"--write-time", "10000000"},
         [](BoardOptions& o) { o.settings.block_write_ns = 10'000'000'000; }},
        {{"--init", "Go\\101"}, [](BoardOptions& o) { o.settings.init_string = "GoA"; }},
        {{"--init=\\033x\\12"}, [](BoardOptions& o) { o.settings.init_string = "\033x\\12"; }},
        {{"--one-wire"}, [](BoardOptions& o) { o.settings.one_wire = true; }},
        {{"--no-crc"}, [](BoardOptions& o) { o.settings.crc_offered = false; }},
        {{"--no-verify"}, [](BoardOptions& o) { o.settings.verify_offered = false; }},
        {{"--flash-in", "in.bin", "--flash-out=out.bin"},
         [](BoardOptions& o) {
             o.flash_in = "in.bin";
             o.flash_out = "out.bin";
         }},
        // The next word is the value whatever it looks like, as on the command line.
        {{"--flash-out", "--one-wire"}, [](BoardOptions& o) { o.flash_out = "--one-wire"; }},
        {{"--flash-in", "a.bin", "--flash-in="}, [](BoardOptions&) {}},
        {{"--buffer-size", "64", "--buffer-size", "32"},
         [](BoardOptions& o) { o.settings.buffer_size = 32; }},
        // A name cut short, as long as it names one option only.
        {{"--one", "--no-v", "--flash-o", "f.bin", "--sig=1"},
         [](BoardOptions& o) {
             o.settings.one_wire = true;
             o.settings.verify_offered = false;
             o.flash_out = "f.bin";
             o.settings.signature = 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        BoardOptions parsed;
        BoardOptionsResult result = parse_board_options(c.words, parsed);
        EXPECT_TRUE(result.ok()) << result.message;
        // A success must leave the message empty, not just return ok().
        EXPECT_EQ(result.message, "");
        BoardOptions expected;
        c.expect(expected);
        EXPECT_EQ(describe(parsed), describe(expected));
    }
}

TEST(TargetOptions, RejectedWords) {
    using S = BoardOptionsStatus;
    struct Case {
        Words words;
        BoardOptionsStatus status;
        std::string message;
    };
    const std::string version_hint = "' (expected X.Y in hexadecimal, as 1.3)";
    // Buffer sizes run from 1 to 65536, signatures up to 0xFFFFFF, flash sizes up to 16777215 and
    // write times up to 10000000. A version needs both parts, with at most two hex digits each. An
    // --init byte of zero, or above 255 as \400, is refused. Messages name the option without its
    // "=value". "--" is an unknown option, while "-" is an argument. For "--no-" ambiguity is
    // reported before any value is read, and a flag given "=" fails even with an empty value.
    const Case cases[] = {
        {{"--buffer-size", "0"}, S::bad_value, "invalid value '0' for --buffer-size"},
        {{"--buffer-size=65537"}, S::bad_value, "invalid value '65537' for --buffer-size"},
        {{"--buffer-size", ""}, S::bad_value, "invalid value '' for --buffer-size"},
        {{"--buffer-size", "12k"}, S::bad_value, "invalid value '12k' for --buffer-size"},
        {{"--signature", "1000000"}, S::bad_value, "invalid value '1000000' for --signature"},
        {{"--signature", "-1"}, S::bad_value, "invalid value '-1' for --signature"},
        {{"--signature", "1E95 0F"}, S::bad_value, "invalid value '1E95 0F' for --signature"},
        {{"--flash-size", "16777216"}, S::bad_value, "invalid value '16777216' for --flash-size"},
        {{"--flash-size", "99999999999999999999"},
         S::bad_value,
         "invalid value '99999999999999999999' for --flash-size"},
        {{"--write-time", "10000001"}, S::bad_value, "invalid value '10000001' for --write-time"},
        {{"--write-time", "1.5"}, S::bad_value, "invalid value '1.5' for --write-time"},
        {{"--boot-version", "1"}, S::bad_value, "invalid bootloader version '1" + version_hint},
        {{"--boot-version", "1.100"},
         S::bad_value,
         "invalid bootloader version '1.100" + version_hint},
        {{"--boot-version", "1.3x"},
         S::bad_value,
         "invalid bootloader version '1.3x" + version_hint},
        {{"--init", "\\000"}, S::bad_value, "invalid byte in --init '\\000'"},
        {{"--init", "a\\400"}, S::bad_value, "invalid byte in --init 'a\\400'"},
        {{"--bogus"}, S::unknown_option, "unknown option --bogus"},
        {{"--bogus=1"}, S::unknown_option, "unknown option --bogus"},
        // The tool's own options are not board options.
        {{"--device", "/dev/ttyS0"}, S::unknown_option, "unknown option --device"},
        {{"--one-wire", "--unpaced"}, S::unknown_option, "unknown option --unpaced"},
        {{"-x"}, S::unknown_option, "unknown option -x"},
        {{"--"}, S::unknown_option, "unknown option --"},
        {{"extra"}, S::unexpected_argument, "unexpected argument 'extra'"},
        {{"--no-crc", "-"}, S::unexpected_argument, "unexpected argument '-'"},
        {{"--flash"},
         S::ambiguous_option,
         "ambiguous option --flash (--flash-size, --flash-in, --flash-out)"},
        {{"--no-", "x"}, S::ambiguous_option, "ambiguous option --no- (--no-crc, --no-verify)"},
        {{"--signature"}, S::missing_value, "missing value for --signature"},
        {{"--one-wire", "--flash-o"}, S::missing_value, "missing value for --flash-out"},
        {{"--one-wire=yes"}, S::unexpected_value, "--one-wire takes no value"},
        {{"--no-v="}, S::unexpected_value, "--no-verify takes no value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        BoardOptions parsed;
        BoardOptionsResult result = parse_board_options(c.words, parsed);
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.message, c.message);
    }
}

// The first option stays applied, the bad one leaves the default, and --no-crc after it is never
// reached; nothing is rolled back.
TEST(TargetOptions, StopsAtTheFirstFault) {
    BoardOptions parsed;
    BoardOptionsResult result =
        parse_board_options({"--one-wire", "--buffer-size", "0", "--no-crc"}, parsed);
    EXPECT_EQ(result.status, BoardOptionsStatus::bad_value);
    EXPECT_TRUE(parsed.settings.one_wire);
    EXPECT_EQ(parsed.settings.buffer_size, TargetSettings{}.buffer_size);
    EXPECT_TRUE(parsed.settings.crc_offered);
}

// The name comes without dashes and a flag takes an empty value; messages still show the name with
// "--".
TEST(TargetOptions, ApplyOneOptionByItsFullName) {
    BoardOptions options;
    EXPECT_TRUE(apply_board_option(options, "no-crc", "").ok());
    EXPECT_FALSE(options.settings.crc_offered);
    EXPECT_TRUE(apply_board_option(options, "flash-size", "0x100").ok());
    EXPECT_EQ(options.settings.flash_size, 0x100u);
    EXPECT_EQ(apply_board_option(options, "flash-size", "x").message,
              "invalid value 'x' for --flash-size");
    // Only a full name: cutting it short is the word parser's business.
    EXPECT_EQ(apply_board_option(options, "flash-s", "8").status,
              BoardOptionsStatus::unknown_option);
}

TEST(TargetOptions, SplitWordsOnWhiteSpace) {
    struct Case {
        std::string text;
        Words words;
    };
    // Splits on the six C white-space characters, and empty or blank text gives no words.
    const Case cases[] = {
        {"", {}},
        {" \t\r\n\v\f ", {}},
        {"--one-wire", {"--one-wire"}},
        {"  --flash-out\tflash.bin\n--no-crc  ", {"--flash-out", "flash.bin", "--no-crc"}},
        // No quoting: quotes are kept as they stand and do not join words.
        {"--init=\"a b\"", {"--init=\"a", "b\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(split_option_words(c.text), c.words);
    }
}

TEST(TargetOptions, EnvironmentTextToOptions) {
    BoardOptions parsed;
    ASSERT_TRUE(
        parse_board_options(split_option_words(" --one-wire --flash-out flash.bin "), parsed).ok());
    EXPECT_TRUE(parsed.settings.one_wire);
    EXPECT_EQ(parsed.flash_out, "flash.bin");
}

class FlashImageTest : public testing::Test {
  protected:
    // Clears any folder left from an earlier run, so a file a test expects to be absent really is.
    void SetUp() override {
        // A folder per test: the tests may run at the same time.
        dir = fs::path(FLASHWIRE_TEST_TMP) /
              (std::string("target-options-") +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }

    // Truncates any existing file and returns its path for the call under test.
    std::string write(const std::string& name, const Bytes& bytes) {
        std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Reads the whole file as bytes; a missing file gives an empty vector.
    static Bytes read(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), {});
    }

    fs::path dir;
};

TEST_F(FlashImageTest, LoadFillsTheStartAndKeepsTheRest) {
    struct Case {
        Bytes image;
        Bytes flash_after;
    };
    // A shorter image fills the start and keeps the rest of the flash, so an empty image changes
    // nothing.
    const Case cases[] = {
        {{}, Bytes(4, 0xFF)},
        {{1, 2, 3}, {1, 2, 3, 0xFF}},
        {{1, 2, 3, 4}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.image));
        std::string path = write("in.bin", c.image);
        Bytes flash(4, 0xFF);
        FlashFileResult result = load_flash_image(path, flash);
        EXPECT_TRUE(result.ok()) << result.message;
        EXPECT_EQ(flash, c.flash_after);
    }
}

TEST_F(FlashImageTest, LoadFailures) {
    std::string too_large = write("five.bin", {1, 2, 3, 4, 5});
    std::string missing = (dir / "missing.bin").string();
    std::string directory = dir.string();
    struct Case {
        std::string path;
        FlashFileStatus status;
        std::string message;
    };
    // The message adds the system's error text after the path. A directory opens but fails on
    // reading. A too-large image leaves the flash untouched, which is checked below.
    const Case cases[] = {
        {too_large, FlashFileStatus::too_large,
         "flash image " + too_large + " is larger than the flash of 4 bytes"},
        {missing, FlashFileStatus::open_failed,
         "cannot open flash image " + missing + ": No such file or directory"},
        {directory, FlashFileStatus::read_failed,
         "cannot read flash image " + directory + ": Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Bytes flash(4, 0xFF);
        FlashFileResult result = load_flash_image(c.path, flash);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(flash, Bytes(4, 0xFF));
    }
}

TEST_F(FlashImageTest, SaveWritesTheWholeFlash) {
    // The old ten-byte file must shrink to the four flash bytes.
    std::string path = write("out.bin", Bytes(10, 0x55));
    Bytes flash{0x13, 0xA5, 0, 0xFF};
    FlashFileResult result = save_flash_image(path, flash);
    EXPECT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(read(path), flash);
}

TEST_F(FlashImageTest, SaveFailuresNameTheFileAndTheReason) {
    std::string no_folder = (dir / "none" / "out.bin").string();
    EXPECT_EQ(save_flash_image(no_folder, Bytes(4, 0)).message,
              "cannot write flash image " + no_folder + ": No such file or directory");
    // The disk fills up while the buffered image goes out.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    FlashFileResult full = save_flash_image("/dev/full", Bytes(4, 0));
    EXPECT_EQ(full.status, FlashFileStatus::write_failed);
    EXPECT_EQ(full.message, "cannot write flash image /dev/full: No space left on device");
}

} // namespace
