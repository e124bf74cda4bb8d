/*
 * Checks option scanning, init-string decoding and the help screen, each driven through the
 * arguments a user would type. scan_option searches the arguments after argument zero for a '/' or
 * '-' prefix and the letter in either case. It returns 1 and writes its output when it finds a
 * match, and returns 0 and leaves the output alone otherwise. A number option takes the first
 * matching argument that converts, while flag and text options take the first matching argument
 * even when nothing follows the letter. The help tests use the RunTest fixture, whose
 * start_fake_run resets the fake console, sent bytes and key schedule.
 */
#include "support/fake_platform.h"
#include "support/run_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;
using Help = RunTest;

// The init string that the arguments give.
std::string init_string_of(const Args& arguments) {
    // The arguments go through parse_options first, so decoding sees the options as a real run
    // would.
    InitString init;
    decode_init_string(parse_options(arguments), init);
    return init.bytes;
}

// Argument zero is never scanned, so every case needs a program name in front or its first option
// would be skipped.
Args with_program(Args options) {
    options.insert(options.begin(), "flashwire");
    return options;
}

// expected_value is checked only when expected_result is 1; on a miss the output must still hold
// the sentinel 77.
struct NumberCase {
    Args options;
    char letter;
    int16_t kind;
    int16_t expected_result;
    int32_t expected_value; // when found
};

// Traced cases: "/Bfast" does not convert, so the later "/B9600" is used, while "/B9600" then
// "/B19200" gives 9600 because the first conversion wins. 2147483648 overflows 32 bits and counts
// as not found. "/C65539" stores 3 because 65539 is 0x10003. "/C", "2" fails because the number
// must share the argument with its letter. "/X3" is skipped and "/c4" matches in lowercase.
TEST(ScanOption, NumbersTakeTheFirstArgumentThatConverts) {
    const NumberCase cases[] = {
        {{"-b9600"}, 'B', OPTION_LONG_NUMBER, 1, 9600},
        {{"/b9600"}, 'B', OPTION_LONG_NUMBER, 1, 9600},
        {{"/B9600"}, 'B', OPTION_LONG_NUMBER, 1, 9600},
        {{"/Bfast", "/B9600"}, 'B', OPTION_LONG_NUMBER, 1, 9600},
        {{"/B9600", "/B19200"}, 'B', OPTION_LONG_NUMBER, 1, 9600},
        {{"/B 38400"}, 'B', OPTION_LONG_NUMBER, 1, 38400},
        {{"/B+300"}, 'B', OPTION_LONG_NUMBER, 1, 300},
        {{"/B-5"}, 'B', OPTION_LONG_NUMBER, 1, -5},
        {{"/B-"}, 'B', OPTION_LONG_NUMBER, 0, 0},
        {{"/B2147483647"}, 'B', OPTION_LONG_NUMBER, 1, 2147483647},
        {{"/B-2147483648"}, 'B', OPTION_LONG_NUMBER, 1, -2147483647 - 1},
        {{"/B2147483648"}, 'B', OPTION_LONG_NUMBER, 0, 0},
        {{"/B99999999999999999999", "/B1200"}, 'B', OPTION_LONG_NUMBER, 1, 1200},
        {{"/C", "2"}, 'C', OPTION_NUMBER, 0, 0},
        {{"/C2x"}, 'C', OPTION_NUMBER, 1, 2},
        {{"/C65539"}, 'C', OPTION_NUMBER, 1, 3}, // low 16 bits
        {{"/C-1"}, 'C', OPTION_NUMBER, 1, -1},
        {{"C2", "", "-", "/"}, 'C', OPTION_NUMBER, 0, 0},
        {{"/X3", "/c4"}, 'C', OPTION_NUMBER, 1, 4},
    };
    // Two branches are needed because number options fill an int16_t and long-number options fill
    // an int32_t.
    for (const auto& c : cases) {
        const Arguments arguments = with_program(c.options);
        std::string label = ::testing::PrintToString(c.options);
        if (c.kind == OPTION_NUMBER) {
            int16_t out = 77;
            EXPECT_EQ(scan_option(arguments, c.kind, c.letter, out), c.expected_result) << label;
            EXPECT_EQ(out, c.expected_result ? c.expected_value : 77) << label;
        } else {
            int32_t out = 77;
            EXPECT_EQ(scan_option(arguments, c.kind, c.letter, out), c.expected_result) << label;
            EXPECT_EQ(out, c.expected_result ? c.expected_value : 77) << label;
        }
    }
}

// The text is whatever follows the letter, so "/PROG.HEX" yields "ROG.HEX". A text of "-" turns
// the flag to 0. "/P" with nothing after it is still the first match, so the later "/Pfw.hex" is
// never read. An argument without a prefix, such as "fw.hex", is not an option.
TEST(ScanOption, FlagsAndTexts) {
    struct Case {
        Args options;
        char letter;
        int16_t found;
        int16_t flag;
        std::string text;
    };
    const Case cases[] = {
        {{"/D"}, 'D', 1, 1, ""},
        {{"/D-"}, 'D', 1, 0, "-"},
        {{"-dx"}, 'D', 1, 1, "x"},
        {{"/PROG.HEX"}, 'P', 1, 1, "ROG.HEX"},
        {{"/P", "/Pfw.hex"}, 'P', 1, 1, ""},
        {{"fw.hex", "/Vfw.hex"}, 'V', 1, 1, "fw.hex"},
        {{"/Vfw.hex"}, 'P', 0, 9, "unchanged"},
        {{"-?-"}, '?', 1, 0, "-"},
    };
    for (const auto& c : cases) {
        const Arguments arguments = with_program(c.options);
        std::string label = ::testing::PrintToString(c.options);
        // The sentinels 9 and "unchanged" show that a miss writes nothing.
        int16_t flag = 9;
        EXPECT_EQ(scan_option(arguments, OPTION_FLAG, c.letter, flag), c.found) << label;
        EXPECT_EQ(flag, c.flag) << label;
        std::string text = "unchanged";
        EXPECT_EQ(scan_option(arguments, OPTION_TEXT, c.letter, text), c.found) << label;
        EXPECT_EQ(text, c.text) << label;
    }
}

TEST(ScanOption, ArgumentZeroIsNeverScanned) {
    int32_t rate = 0;
    EXPECT_EQ(scan_option({"/B300"}, OPTION_LONG_NUMBER, 'B', rate), 0);
}

// A text option has no length cap here: all 600 characters come back.
TEST(ScanOption, LongFileNamesAreKeptWhole) {
    std::string name(600, 'n');
    std::string out;
    ASSERT_EQ(scan_option({"flashwire", "/P" + name}, OPTION_TEXT, 'P', out), 1);
    EXPECT_EQ(out, name);
}

TEST(InitString, DecodesBackslashEscapes) {
    struct Case {
        Args options;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "Tovu"},
        {{"/I"}, "Tovu"},
        {{"/Iab"}, "ab"},
        {{"/I\\033x"}, "\x1bx"},
        {{"/I\\101"}, "A"},
        {{"/I\\777"}, "\xff"},
        {{"/Ia\\400b"}, "a"},     // 256 modulo 256 ends the string
        {{"/I\\ 12"}, "\\ 12"},   // negative value: the backslash stays
        {{"/Iab\\12"}, "ab\\12"}, // too few characters after the backslash
        {{"/Iab\\1"}, "ab\\1"},
        {{"/Ix\\040y"}, "x y"},
        {{"/I\\134abc"}, "\\abc"},
        // Characters that are not octal digits enter the formula as they are:
        // ((1 * 8) + 8) * 8 + ('A' - 48) = 145.
        {{"/I\\18A"}, "\x91"},
        {{"/Ifirst", "/Isecond"}, "first"},
    };
    for (const auto& c : cases) {
        std::string label = ::testing::PrintToString(c.options);
        EXPECT_EQ(init_string_of(with_program(c.options)), c.expected) << label;
    }
}

TEST(InitString, HighCharactersCountAsNegative) {
    // 0xB0 is -80 as a signed character: (-80 - 48) is negative, so the
    // backslash is written as it is and decoding goes on.
    EXPECT_EQ(init_string_of({"flashwire", std::string("/I\\\xB0") + "00"}),
              std::string("\\\xB0") + "00");
}

// Longer init texts are cut to their first 81 characters.
TEST(InitString, LongTextUsesItsFirst81Characters) {
    std::string text(200, 'z');
    EXPECT_EQ(init_string_of({"flashwire", "/I" + text}), std::string(81, 'z'));
}

// The help text is shown even for "/?-", whose trailing '-' would clear a flag, so showing help
// depends on the option being found. It waits for the key pressed at tick 2, sends nothing and
// never configures the port.
TEST_F(Help, ShowsTheTextAndReadsAKey) {
    start_fake_run(run, {"flashwire", "/B300", "/?-"});
    fake::press_key_at(2);
    EXPECT_TRUE(show_help(run.options));
    EXPECT_EQ(fake::console(),
              "/?\t\t Get this help message\n/Bnnnn\t\t Define baud rate\n/Cn\t\t Define serial "
              "port n = 1..4\n/Pname\t\t Perform Program\n/Vname\t\t Perform Verify\n/Istring\t "
              "Init string\nPress any Key ! ");
    EXPECT_TRUE(fake::sent().empty());
    EXPECT_EQ(fake::configure_count(), 0);

    // start_fake_run clears the console, so the empty text shows that nothing is printed without
    // /?.
    start_fake_run(run, {"flashwire", "/B300"});
    EXPECT_FALSE(show_help(run.options));
    EXPECT_EQ(fake::console(), "");
}

// /? takes precedence over /P: the run ends with the aborted code before any byte is sent or the
// port is configured.
TEST_F(Help, EndsTheRunWithCode2BeforeTheLineIsTouched) {
    start_fake_run(run, {"flashwire", "/Pfw.hex", "/?"});
    EXPECT_EQ(finish_run(run, run_main_sequence(run)), ExitCode::aborted);
    EXPECT_TRUE(fake::sent().empty());
    EXPECT_EQ(fake::configure_count(), 0);
}

} // namespace
