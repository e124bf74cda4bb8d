// SIGINT or SIGTERM while the line is open ends the run as a key press does:
// the closing sequence reaches the target, "\nAborted" is the last text and
// the exit code is 2. The peer is the emulated bootloader.
#include "emulator/emulated_target.h"
#include "support/fake_platform.h"
#include "support/run_fixture.h"
#include "support/hex_fixture.h"
#include "support/target_peer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using Interrupt = RunTest;

using fake::Bytes;

const Bytes CLOSING = {0xA5, 0x80, 0xA5, 0xA5, 0xA5, 0x05};

bool ends_with(const Bytes& bytes, const Bytes& tail) {
    return bytes.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<long>(tail.size()));
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct Case {
    const char* name;
    TargetSettings target;
    Bytes signal_after;  // the signal comes once the host has sent these bytes...
    double signal_delay; // ...and this many ticks more; empty: at this tick of the run
    ExitCode exit_code;
    std::string last_text;
    double latest_end; // ticks after the signal by which the run has ended
    bool target_awake; // so that it leaves its bootloader on the closing sequence
};

TEST_F(Interrupt, EndsTheRunThroughTheExitRoutine) {
    TargetSettings asleep;
    asleep.init_string = "Zzzz";
    TargetSettings silent_after_first_block;
    silent_after_first_block.mute_after_blocks = 1;
    TargetSettings bad_first_ack;
    bad_first_ack.bad_reply_block = 1;
    const Case cases[] = {
        {"while connecting", asleep, {}, 20, ExitCode::aborted, "\nAborted\n", 1, false},
        {"between two bytes of the program stream",
         {},
         {0xA5, 0x04},
         0.05,
         ExitCode::aborted,
         "\nAborted\n",
         1,
         true},
        // The 72-tick wait for the block acknowledgement is cut short.
        {"in the wait for a block acknowledgement",
         silent_after_first_block,
         {0xA5, 0x04},
         20,
         ExitCode::aborted,
         "\nAborted\n",
         1,
         true},
        // A run already ending for its own reason keeps its message and code.
        {"during the closing sequence",
         bad_first_ack,
         {0xA5, 0x80},
         0,
         ExitCode::failed,
         "Program-Error\n",
         5,
         true},
    };
    const std::vector<uint8_t> image(1000, 0x5A);
    const std::string hex = write_fixture("interrupt.hex", hex_file_text(image));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_fake_run(run, {"flashwire", "/P" + hex, "/V" + hex});
        EmulatedTarget target;
        target_reset(target, c.target);
        double signal_tick = c.signal_after.empty() ? c.signal_delay : -1;
        if (signal_tick >= 0) fake::request_interrupt_at(signal_tick);
        fake::peer_model([&](uint8_t byte) {
            answer_as(target, byte);
            if (signal_tick < 0 && ends_with(fake::sent(), c.signal_after)) {
                signal_tick = fake::now_ticks() + c.signal_delay;
                fake::request_interrupt_at(signal_tick);
            }
        });
        const ExitCode exit_code = finish_run(run, run_main_sequence(run));
        EXPECT_EQ(exit_code, c.exit_code);
        EXPECT_TRUE(ends_with(fake::console(), c.last_text)) << fake::console();
        EXPECT_TRUE(ends_with(fake::sent(), CLOSING)) << fake::hex(fake::sent());
        EXPECT_EQ(target_exited(target), c.target_awake);
        ASSERT_GE(signal_tick, 0) << "the run never reached the moment of the signal";
        // The exit routine's own wait of 3 ticks comes on top.
        EXPECT_LE(fake::now_ticks(), signal_tick + c.latest_end + 3) << fake::console();
    }
}

} // namespace
