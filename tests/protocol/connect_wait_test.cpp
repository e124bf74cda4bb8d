// The wait for the bootloader with a bound, the notice when no key can end
// it, and the reset pulse before the first init byte, in virtual time.
#include "platform/console.h"
#include "protocol/protocol.h"
#include "support/fake_platform.h"
#include "support/run_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string ANNOUNCEMENT = "COM 1 at 115200 Baud:  ";
const std::string NOTICE = "No key can end this wait (standard input has ended); set "
                           "FLASHWIRE_CONNECT_TIMEOUT=seconds to give up.";
// The bytes that the failed runs below must end with.
const fake::Bytes CLOSING = {0xA5, 0x80, 0xA5, 0xA5, 0xA5, 0x05};
// Virtual ticks per second, used to turn seconds and milliseconds into ticks.
constexpr double TICKS_PER_S = 18.2;
// One byte at 115200 baud is 10 bit times, about 0.00158 ticks.
constexpr double BYTE_TICKS = 10.0 / 115200 * TICKS_PER_S;

using ConnectWait = RunTest;
using ResetLinePulse = RunTest;

// Gives only the connect status. A timeout of 0 means no bound, and the default ResetPulse has 0
// ms, so no pulse is sent.
Connect connect_with(RunContext& run, int64_t timeout_ns, ResetPulse reset = {}) {
    ConnectRequest request = connect_request(run);
    request.timeout_ns = timeout_ns;
    request.reset = reset;
    return connect_target(run.link, request, run.console).status;
}

bool ends_with(const fake::Bytes& bytes, const fake::Bytes& tail) {
    return bytes.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<long>(tail.size()));
}

TEST_F(ConnectWait, BoundAndNoticeWhenNoKeyCanCome) {
    // The spinner steps at ticks 7, 12, 17, ..., 57; 3 s are 54.6 ticks.
    const std::string to_1_s = "\b/\b-\b\\";
    const std::string to_30_ticks = "\b/\b-\b\\\b|\b/";
    const std::string to_54_ticks = "\b/\b-\b\\\b|\b/\b-\b\\\b|\b/\b-";
    const std::string to_60_ticks = to_54_ticks + "\b\\";
    struct Case {
        const char* name;
        double timeout_s;   // 0: no bound
        double answer_tick; // -1: the target stays silent
        bool input_ended;
        Connect result;
        std::string console; // after the announcement
    };
    // Each spinner step is a backspace and the next frame. By 1 s (18.2 ticks) there are 3 steps,
    // by tick 30 there are 5, by 3 s there are 10, and by tick 60 there are 11. The notice starts
    // a new line, and the announcement is printed again after it.
    const Case cases[] = {
        {"silent target, bound of 1 s", 1, -1, false, Connect::timed_out, to_1_s},
        {"silent target, bound, input ended: no notice", 1, -1, true, Connect::timed_out, to_1_s},
        {"answer within the bound", 2, 30, false, Connect::connected,
         to_30_ticks + "\bConnected\n"},
        {"input ended, no bound: the notice once, after 3 s", 0, 60, true, Connect::connected,
         to_54_ticks + "\n" + NOTICE + "\n" + ANNOUNCEMENT + "\b-" + "\b\\" + "\bConnected\n"},
        {"input ended, answer before 3 s: no notice", 0, 30, true, Connect::connected,
         to_30_ticks + "\bConnected\n"},
        {"input open, no bound: no notice", 0, 60, false, Connect::connected,
         to_60_ticks + "\bConnected\n"},
        {"input ended, bound: no notice", 10, 60, true, Connect::connected,
         to_60_ticks + "\bConnected\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_fake_run(run);
        if (c.input_ended) fake::end_console_input();
        if (c.answer_tick >= 0) fake::peer_send({0xA6}, c.answer_tick);
        // Seconds are turned into nanoseconds, e.g. 2 s becomes 2e9.
        EXPECT_EQ(connect_with(run, static_cast<int64_t>(c.timeout_s * 1e9)), c.result);
        EXPECT_EQ(fake::console(), ANNOUNCEMENT + c.console);
        // The bound is checked only after a whole 5-byte pass of the init string. The wait
        // therefore ends at most one pass past the bound, after a whole number of passes, with the
        // pass's last byte 0xFF sent last.
        if (c.result == Connect::timed_out) {
            // Checked between passes of the init string, as the key is.
            EXPECT_GE(fake::now_ticks(), c.timeout_s * TICKS_PER_S);
            EXPECT_LE(fake::now_ticks(), c.timeout_s * TICKS_PER_S + 5 * BYTE_TICKS + 1e-6);
            EXPECT_EQ(fake::sent().size() % 5, 0u);
            EXPECT_EQ(fake::sent().back(), 0xFF);
        }
    }
}

TEST_F(ConnectWait, KeyStillEndsABoundedWait) {
    // The key comes at tick 10, well inside the 5 s (91 tick) bound.
    fake::press_key_at(10);
    EXPECT_EQ(connect_with(run, 5'000'000'000), Connect::aborted);
    EXPECT_LT(fake::now_ticks(), 11);
}

TEST_F(ConnectWait, RunEndsWithItsOwnLineAndTheClosingSequence) {
    struct Case {
        Environment environment;
        std::string last_line;
        double end_tick; // about: the bound, then the exit routine's 3 ticks
        std::vector<fake::ModemLines> modem_lines;
    };
    // "0.50" is echoed as given. rts:20 holds RTS for 20 ms (0.364 ticks), and the 0.5 s bound and
    // then 3 exit ticks follow. dtr:1000 holds DTR for a whole second, then the 1 s bound follows,
    // ending after 2 s plus 3 ticks.
    const Case cases[] = {
        {{{CONNECT_TIMEOUT_VARIABLE, "1"}},
         "\nNo answer from the bootloader within 1 s\n",
         18.2 + 3,
         {}},
        {{{CONNECT_TIMEOUT_VARIABLE, "0.50"}, {RESET_VARIABLE, "rts:20"}},
         "\nNo answer from the bootloader within 0.50 s\n",
         0.02 * TICKS_PER_S + 0.5 * TICKS_PER_S + 3,
         {{0, false, true}, {0.02 * TICKS_PER_S, false, false}}},
        // The bound counts from the end of the pulse, however long it is.
        {{{CONNECT_TIMEOUT_VARIABLE, "1"}, {RESET_VARIABLE, "dtr:1000"}},
         "\nNo answer from the bootloader within 1 s\n",
         2 * TICKS_PER_S + 3,
         {{0, true, false}, {TICKS_PER_S, false, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_line);
        start_fake_run(run, {"flashwire", "/Pfw.hex"});
        run.options = parse_options(run.arguments, c.environment);
        run.options.link.pacing = Pacing::byte_at_a_time;
        EXPECT_EQ(finish_run(run, run_main_sequence(run)), ExitCode::failed);
        const std::string console = fake::console();
        ASSERT_GE(console.size(), c.last_line.size());
        EXPECT_EQ(console.substr(console.size() - c.last_line.size()), c.last_line) << console;
        // The init string went out before the run gave up.
        ASSERT_GE(fake::sent().size(), 5u);
        // The five init-string bytes lead every run.
        EXPECT_EQ(fake::hex({fake::sent().begin(), fake::sent().begin() + 5}), "54 6F 76 75 FF");
        EXPECT_TRUE(ends_with(fake::sent(), CLOSING)) << fake::hex(fake::sent());
        EXPECT_NEAR(fake::now_ticks(), c.end_tick, 1.0);
        // A negative time means the port was never closed.
        EXPECT_GE(fake::port_closed_at_ticks(), 0) << "the port was not closed";
        const auto& calls = fake::modem_line_calls();
        ASSERT_EQ(calls.size(), c.modem_lines.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_NEAR(calls[i].at_ticks, c.modem_lines[i].at_ticks, 1e-6);
            EXPECT_EQ(calls[i].dtr, c.modem_lines[i].dtr);
            EXPECT_EQ(calls[i].rts, c.modem_lines[i].rts);
        }
    }
}

TEST_F(ResetLinePulse, HeldForItsTimeAndReleasedBeforeTheFirstInitByte) {
    struct Case {
        ResetPulse reset;
        bool has_lines;
    };
    // DTR alone for 100 ms, RTS alone for 50 ms, and both for 1 ms, each with modem lines. Then a
    // port without modem lines, and a 0 ms pulse, which means no pulse at all.
    const Case cases[] = {
        {{true, false, 100}, true},  {{false, true, 50}, true}, {{true, true, 1}, true},
        {{true, false, 100}, false}, {{false, false, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dtr " << c.reset.dtr << " rts " << c.reset.rts << " "
                                        << c.reset.ms << " ms, lines " << c.has_lines);
        start_fake_run(run);
        // Moving off tick 0 means the call times are checked against start, not against the
        // origin.
        fake::advance_ticks(2);
        const double start = fake::now_ticks();
        if (!c.has_lines) fake::remove_modem_lines();
        // Shared, so that the copy held by the lambda and this test see the same value.
        auto first_byte_end = std::make_shared<double>(-1);
        // Records the time of the first byte the target receives.
        fake::peer_model([first_byte_end](uint8_t) {
            if (*first_byte_end < 0) *first_byte_end = fake::now_ticks();
        });
        // The target answers a whole init string with 0xA6, which makes the connect succeed.
        fake::peer_on({'T', 'o', 'v', 'u', 0xFF}, {0xA6});
        EXPECT_EQ(connect_with(run, 0, c.reset), Connect::connected);

        const auto& calls = fake::modem_line_calls();
        double released = start;
        // With 0 ms, the modem lines are never touched and no warning is printed.
        if (c.reset.ms == 0) {
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(fake::console(), ANNOUNCEMENT + "\bConnected\n");
        } else if (!c.has_lines) {
            // One try, no wait, one warning; the run goes on as without a pulse.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(fake::console(), ANNOUNCEMENT +
                                           "\n/dev/fake has no modem lines: FLASHWIRE_RESET "
                                           "ignored\n" +
                                           ANNOUNCEMENT + "\bConnected\n");
        } else {
            // For example, 100 ms gives a release 1.82 ticks after start.
            released = start + c.reset.ms / 1000.0 * TICKS_PER_S;
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_NEAR(calls[0].at_ticks, start, 1e-9);
            EXPECT_EQ(calls[0].dtr, c.reset.dtr);
            EXPECT_EQ(calls[0].rts, c.reset.rts);
            EXPECT_NEAR(calls[1].at_ticks, released, 1e-6);
            EXPECT_FALSE(calls[1].dtr);
            EXPECT_FALSE(calls[1].rts);
            EXPECT_EQ(fake::console(), ANNOUNCEMENT + "\bConnected\n");
        }
        // The first init byte starts on the wire once the lines are released.
        EXPECT_NEAR(*first_byte_end - BYTE_TICKS, released, 1e-6);
        EXPECT_EQ(fake::hex({fake::sent().begin(), fake::sent().begin() + 5}), "54 6F 76 75 FF");
    }
}

} // namespace
