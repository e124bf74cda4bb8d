// The exit routine on every way out: the closing sequence, the message, then
// a wait of 3 ticks before the port's settings are put back and the process
// ends, so that the target has its moment to act on the exit command.
#include "emulator/emulated_target.h"
#include "platform/clock.h"
#include "support/fake_platform.h"
#include "support/run_fixture.h"
#include "support/hex_fixture.h"
#include "support/target_peer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using ExitRoutine = RunTest;

using fake::Bytes;

const Bytes CLOSING = {0xA5, 0x80, 0xA5, 0xA5, 0xA5, 0x05};

struct Case {
    const char* name;
    TargetSettings target;
    double key_tick; // a key pressed then; negative: none
    ExitCode exit_code;
    std::string last_text;
};

TEST_F(ExitRoutine, WaitsThreeTicksBeforeThePortIsRestoredAndTheProcessEnds) {
    TargetSettings asleep;
    asleep.init_string = "Zzzz";
    TargetSettings bad_first_ack;
    bad_first_ack.bad_reply_block = 1;
    TargetSettings corrupting;
    corrupting.corrupt_stream_byte = 10;
    const Case cases[] = {
        {"complete", {}, -1, ExitCode::complete, "Elapsed time: "},
        {"program error", bad_first_ack, -1, ExitCode::failed, "Program-Error\n"},
        {"verify error", corrupting, -1, ExitCode::failed, "Verify-Error\n"},
        {"key while connecting", asleep, 12, ExitCode::aborted, "\nAborted\n"},
    };
    const std::string hex = write_fixture("exit_routine.hex", hex_file_text(Bytes(600, 0x3C)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_fake_run(run, {"flashwire", "/P" + hex, "/V" + hex});
        if (c.key_tick >= 0) fake::press_key_at(c.key_tick);
        EmulatedTarget target;
        target_reset(target, c.target);
        fake::peer_model([&](uint8_t byte) { answer_as(target, byte); });
        const ExitCode exit_code = finish_run(run, run_main_sequence(run));
        const double ended = fake::now_ticks();
        EXPECT_EQ(exit_code, c.exit_code);
        EXPECT_NE(fake::console().find(c.last_text), std::string::npos) << fake::console();
        const Bytes& sent = fake::sent();
        ASSERT_GE(sent.size(), CLOSING.size());
        EXPECT_EQ(fake::hex({sent.end() - static_cast<long>(CLOSING.size()), sent.end()}),
                  fake::hex(CLOSING));

        // The message is printed once the closing sequence is handed over;
        // from that tick on, 3 ticks pass before anything else.
        const double printed = fake::last_print_at_ticks();
        EXPECT_GE(printed, fake::last_sent_at_ticks());
        const double earliest_end = std::floor(printed + 1e-9) + 3;
        EXPECT_GE(ended + 1e-9, earliest_end)
            << "the process ended before the 3-tick wait was over";
        const double closed = fake::port_closed_at_ticks();
        ASSERT_GE(closed, 0) << "the port was never closed";
        EXPECT_GE(closed + 1e-9, earliest_end) << "the port was restored before the 3-tick wait";
        EXPECT_LE(closed, ended);
    }
}

} // namespace
