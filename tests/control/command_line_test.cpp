// The words people type out of habit (-h, --help, --version) and the
// settings that come from the environment (FLASHWIRE_CONNECT_TIMEOUT,
// FLASHWIRE_RESET), and how a run ends on them.
#include "platform/console.h"
#include "support/fake_platform.h"
#include "support/run_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// The exact output every help word must give, with no newline after the prompt, because the help
// then waits for a key.
const std::string HELP_TEXT =
    "/?\t\t Get this help message\n/Bnnnn\t\t Define baud rate\n/Cn\t\t Define serial port n = "
    "1..4\n/Pname\t\t Perform Program\n/Vname\t\t Perform Verify\n/Istring\t Init string\nPress "
    "any Key ! ";

using CommandLineRun = RunTest;
using EnvironmentRun = RunTest;

// Reparses the run's arguments against the given environment, replacing the run's options
// entirely. Pacing is then set again on the new options.
void use_environment(RunContext& run, const Environment& environment) {
    run.options = parse_options(run.arguments, environment);
    run.options.link.pacing = Pacing::byte_at_a_time;
}

// Only the exact words set help or version, wherever they stand among the arguments. Each case
// gets "flashwire" put in front as argument 0.
TEST(CommandLine, HelpAndVersionWords) {
    struct Case {
        Args arguments;
        bool help;
        bool version;
    };
    const Case cases[] = {
        {{"/?"}, true, false},
        {{"-?"}, true, false},
        {{"-h"}, true, false},
        {{"--help"}, true, false},
        {{"/B300", "--help", "/Pfw.hex"}, true, false},
        {{"--version"}, false, true},
        {{"/Pfw.hex", "--version"}, false, true},
        // Only the exact words: anything else stays an ignored option, or the
        // option of its first letter.
        {{"-hfoo"}, false, false},
        {{"-H"}, false, false},
        {{"/h"}, false, false},
        {{"--helpme"}, false, false},
        {{"--version=2"}, false, false},
        {{"-version"}, false, false},
        {{"flashwire"}, false, false},
    };
    for (const Case& c : cases) {
        Args arguments = c.arguments;
        arguments.insert(arguments.begin(), "flashwire");
        const Options options = parse_options(arguments);
        // The label prints the case as written, without the inserted program name.
        const std::string label = testing::PrintToString(c.arguments);
        EXPECT_EQ(options.help, c.help) << label;
        EXPECT_EQ(options.version, c.version) << label;
    }
    // The words take nothing from the letter options: "--version" is no /V.
    const Options options = parse_options({"flashwire", "--version", "-h", "--help"});
    // No /V option came from "--version", so verify_file stays empty and the rate stays at 115200.
    EXPECT_EQ(options.verify_file, "");
    EXPECT_EQ(options.link.baud_rate, 115200u);
    // Argument 0 is the program, never an option.
    EXPECT_FALSE(parse_options({"--help"}).help);
}

// For each help word, the run shows only the help text and waits for the key pressed at tick 3. It
// then reads that key and ends as aborted, sending nothing and never configuring the port.
TEST_F(CommandLineRun, HelpWordsShowTheHelpOfSlashQuestionMark) {
    for (const char* word : {"/?", "-h", "--help"}) {
        SCOPED_TRACE(word);
        start_fake_run(run, {"flashwire", "/Pfw.hex", word});
        fake::press_key_at(3);
        EXPECT_EQ(finish_run(run, run_main_sequence(run)), ExitCode::aborted);
        EXPECT_EQ(fake::console(), HELP_TEXT);
        EXPECT_FALSE(console_key_pressed()) << "the key was left unread";
        EXPECT_GE(fake::now_ticks(), 3) << "the help did not wait for the key";
        EXPECT_TRUE(fake::sent().empty());
        EXPECT_EQ(fake::configure_count(), 0);
    }
}

// "--version" ends the run as complete with one line, the program name and FLASHWIRE_VERSION, even
// with /P given and before any port is touched.
TEST_F(CommandLineRun, VersionIsOneLineAndExitCode0) {
    start_fake_run(run, {"flashwire", "/Pfw.hex", "--version"});
    EXPECT_EQ(finish_run(run, run_main_sequence(run)), ExitCode::complete);
    EXPECT_EQ(fake::console(), std::string("flashwire ") + FLASHWIRE_VERSION + "\n");
    EXPECT_TRUE(fake::sent().empty());
    EXPECT_EQ(fake::configure_count(), 0);
}

// Each case gives the expected timeout in ns, the reset lines, the pulse and the error text. A bad
// value leaves every setting at its default.
TEST(Environment, SettingsAndBadValues) {
    struct Case {
        Environment environment;
        int64_t timeout_ns;
        bool dtr;
        bool rts;
        int32_t reset_ms;
        std::string error; // "" when the settings are usable
    };
    const std::string bad_timeout = "not a number of seconds above 0 (for example 10 or 2.5)";
    const std::string bad_reset = "not dtr, rts or both, with an optional pulse of 1 to 60000 ms "
                                  "after a colon (for example dtr or rts:50)";
    auto timeout = [](const std::string& value) {
        return Environment{{CONNECT_TIMEOUT_VARIABLE, value}};
    };
    auto reset = [](const std::string& value) { return Environment{{RESET_VARIABLE, value}}; };
    // For example, "10" gives 10'000'000'000 ns and ".25" gives 250'000'000. "1000000" is accepted
    // but "1000001" is refused. A reset word without a colon gets a 100 ms pulse, the word matches
    // in either case, and pulses run from 1 to 60000 ms.
    const Case cases[] = {
        {{}, 0, false, false, 0, ""},
        {timeout(""), 0, false, false, 0, ""},
        {reset(""), 0, false, false, 0, ""},
        {timeout("10"), 10'000'000'000, false, false, 0, ""},
        {timeout("2.5"), 2'500'000'000, false, false, 0, ""},
        {timeout(".25"), 250'000'000, false, false, 0, ""},
        {timeout("1000000"), 1'000'000'000'000'000, false, false, 0, ""},
        {timeout("0"), 0, false, false, 0, bad_timeout},
        {timeout("0.0"), 0, false, false, 0, bad_timeout},
        {timeout("-1"), 0, false, false, 0, bad_timeout},
        {timeout("+1"), 0, false, false, 0, bad_timeout},
        {timeout("1e3"), 0, false, false, 0, bad_timeout},
        {timeout("5s"), 0, false, false, 0, bad_timeout},
        {timeout(" 5"), 0, false, false, 0, bad_timeout},
        {timeout("5."), 0, false, false, 0, bad_timeout},
        {timeout("1.2.3"), 0, false, false, 0, bad_timeout},
        {timeout("inf"), 0, false, false, 0, bad_timeout},
        {timeout("1000001"), 0, false, false, 0, bad_timeout},
        {reset("dtr"), 0, true, false, 100, ""},
        {reset("rts:50"), 0, false, true, 50, ""},
        {reset("both:1"), 0, true, true, 1, ""},
        {reset("DTR:60000"), 0, true, false, 60000, ""},
        {reset("dtr:0"), 0, false, false, 0, bad_reset},
        {reset("dtr:60001"), 0, false, false, 0, bad_reset},
        {reset("dtr:"), 0, false, false, 0, bad_reset},
        {reset("dtr:5ms"), 0, false, false, 0, bad_reset},
        {reset("dtr:-5"), 0, false, false, 0, bad_reset},
        {reset("dtr:99999999999"), 0, false, false, 0, bad_reset},
        {reset("cts"), 0, false, false, 0, bad_reset},
        {reset(":100"), 0, false, false, 0, bad_reset},
        {{{CONNECT_TIMEOUT_VARIABLE, "3"}, {RESET_VARIABLE, "rts"}},
         3'000'000'000,
         false,
         true,
         100,
         ""},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& [name, value] : c.environment)
            label += name + "=\"" + value + "\" ";
        SCOPED_TRACE(label);
        const Options options = parse_options({"flashwire"}, c.environment);
        std::string expected_error;
        if (!c.error.empty()) {
            // Every failing case sets only one variable, so the first entry names the variable at
            // fault.
            const auto& [name, value] = *c.environment.begin();
            expected_error = "Cannot use " + name + "=\"" + value + "\": " + c.error;
        }
        // ok() must hold exactly when no message is expected.
        EXPECT_EQ(options.settings.ok(), expected_error.empty());
        EXPECT_EQ(options.settings.message, expected_error);
        EXPECT_EQ(options.connect_timeout_ns, c.timeout_ns);
        EXPECT_EQ(options.reset.dtr, c.dtr);
        EXPECT_EQ(options.reset.rts, c.rts);
        EXPECT_EQ(options.reset.ms, c.reset_ms);
    }
}

// A bad timeout or reset value ends the run as failed with a "Cannot use" line, before anything is
// sent or the port is configured.
TEST_F(EnvironmentRun, BadValueEndsTheRunBeforeThePortIsOpened) {
    const Environment settings[] = {
        {{CONNECT_TIMEOUT_VARIABLE, "soon"}},
        {{RESET_VARIABLE, "dtr:long"}},
    };
    for (const Environment& environment : settings) {
        const auto& [name, value] = *environment.begin();
        SCOPED_TRACE(name);
        start_fake_run(run, {"flashwire", "/Pfw.hex"});
        use_environment(run, environment);
        EXPECT_EQ(finish_run(run, run_main_sequence(run)), ExitCode::failed);
        const std::string console = fake::console();
        EXPECT_EQ(console.rfind("Cannot use " + name + "=\"" + value + "\": ", 0), 0u) << console;
        // The only newline is the last character, so the message is the whole output and a single
        // line.
        EXPECT_EQ(console.find('\n'), console.size() - 1) << console;
        EXPECT_TRUE(fake::sent().empty());
        EXPECT_EQ(fake::configure_count(), 0);
    }
    // The help needs no settings.
    start_fake_run(run, {"flashwire", "--help"});
    // The help still shows and the run ends as aborted even with an unusable reset value.
    use_environment(run, {{RESET_VARIABLE, "cts"}});
    EXPECT_EQ(finish_run(run, run_main_sequence(run)), ExitCode::aborted);
    EXPECT_EQ(fake::console(), HELP_TEXT);
}

} // namespace
