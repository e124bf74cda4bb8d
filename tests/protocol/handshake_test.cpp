#include "link/serial_link.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "protocol/protocol.h"
#include "support/fake_platform.h"
#include "support/run_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using ConnectTarget = RunTest;

const std::string ANNOUNCEMENT = "COM 1 at 115200 Baud:  ";

// The connection as the main sequence asks for it.
Connect connect(RunContext& run) {
    return connect_target(run.link, connect_request(run), run.console).status;
}

TEST_F(ConnectTarget, AnswerInTheFirstPass) {
    // The answer lands while 'v' is on the wire: the rest of the pass is not sent.
    fake::peer_on({'T', 'o'}, {0xA6});
    fake::peer_on({0xA5, 0xA5}, {0xAA});
    EXPECT_EQ(connect(run), Connect::connected);
    EXPECT_EQ(fake::console(), ANNOUNCEMENT + "\bConnected\n");
    EXPECT_EQ(fake::hex(fake::sent()), "54 6F 76 A5 A5");
    EXPECT_EQ(run.link.echo_count, 0);
}

TEST_F(ConnectTarget, SpinnerWhileTheTargetIsSilent) {
    struct Case {
        double answer_tick;
        std::string spinner;
    };
    const std::vector<Case> cases = {
        {6.5, ""},
        {7.5, "\b/"},
        {12.5, "\b/\b-"},
        {30.0, "\b/\b-\b\\\b|\b/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer_tick);
        start_fake_run(run);
        fake::peer_send({0xA6}, c.answer_tick);
        EXPECT_EQ(connect(run), Connect::connected);
        EXPECT_EQ(fake::console(), ANNOUNCEMENT + c.spinner + "\bConnected\n");
        // Whole passes of the init string and its closing 0xFF went out meanwhile.
        const fake::Bytes& sent = fake::sent();
        ASSERT_GE(sent.size(), 7u);
        EXPECT_EQ(fake::hex({sent.begin(), sent.begin() + 5}), "54 6F 76 75 FF");
        EXPECT_EQ(fake::hex({sent.end() - 2, sent.end()}), "A5 A5");
    }
}

TEST_F(ConnectTarget, KeyPressAbortsTheWait) {
    fake::press_key_at(10);
    EXPECT_EQ(connect(run), Connect::aborted);
    EXPECT_EQ(fake::console(), ANNOUNCEMENT + "\b/");
    EXPECT_FALSE(console_key_pressed()); // the key was read, not left for later
    // The key is tested between passes, so only whole passes went out.
    const fake::Bytes& sent = fake::sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.size() % 5, 0u);
    EXPECT_EQ(sent.back(), 0xFF);
}

struct LineCase {
    const char* name;
    const char* init;
    bool echo;
    const char* connected_line;
    int16_t echo_count;
    fake::Bytes answer = {0xA6};
};

TEST_F(ConnectTarget, LineType) {
    const std::vector<LineCase> cases = {
        {"two-wire", "Tovu", false, "\bConnected\n", 0},
        {"one-wire", "Tovu", true, "\bConnected (One wire)\n", 1},
        {"one-byte init string never selects one-wire", "T", true, "\bConnected\n", 0},
        {"empty init string never selects one-wire", "", true, "\bConnected\n", 0},
        {"a zero byte is no second byte", "T", false, "\bConnected\n", 0, {0x00, 0xA6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_fake_run(run);
        std::strcpy(run.init.bytes, c.init);
        fake::peer_echo(c.echo);
        fake::Bytes first_pass(c.init, c.init + std::strlen(c.init));
        first_pass.push_back(0xFF);
        // The target answers after a whole pass; on a one-wire line the host
        // then hears its own A5 A5 before the target's 0xAA, and 0x77 after it.
        fake::peer_on(first_pass, c.answer);
        fake::peer_on({0xA5, 0xA5}, {0xAA, 0x77});
        EXPECT_EQ(connect(run), Connect::connected);
        EXPECT_EQ(fake::console(), ANNOUNCEMENT + c.connected_line);
        const fake::Bytes& sent = fake::sent();
        ASSERT_GE(sent.size(), first_pass.size() + 2);
        EXPECT_EQ(fake::hex({sent.begin(), sent.begin() + static_cast<long>(first_pass.size())}),
                  fake::hex(first_pass));
        EXPECT_EQ(fake::hex({sent.end() - 2, sent.end()}), "A5 A5");
        EXPECT_EQ(run.link.echo_count, c.echo_count);
        if (c.echo_count == 1) {
            // The drain ended at the target's 0xAA, past the command's echoes.
            EXPECT_EQ(receive_byte(run.link, ANSWER_TICKS), 0x77);
        }
    }
}

TEST_F(ConnectTarget, EchoHeardInAnEarlierPassCounts) {
    // Only the first pass comes back; the answer comes three passes later.
    auto heard = std::make_shared<int>(0);
    fake::peer_model([heard](uint8_t byte) {
        ++*heard;
        if (*heard <= 5) fake::peer_send({byte});
        if (*heard == 20) fake::peer_send({0xA6});
    });
    EXPECT_EQ(connect(run), Connect::connected);
    EXPECT_EQ(fake::console(), ANNOUNCEMENT + "\bConnected (One wire)\n");
    EXPECT_GT(run.link.echo_count, 0);
}

TEST_F(ConnectTarget, DrainAfterConnecting) {
    struct Case {
        const char* name;
        fake::Bytes after_command;
        int16_t next_byte; // what the link gives next, within 5 ticks
        double min_ticks;  // the drain waits this long at least
    };
    const std::vector<Case> cases = {
        {"bytes up to ok dropped", {0x01, 0xA6, 0xAA, 0x77}, 0x77, 0},
        // A 0x00 is a byte like any other, not the end of the stray bytes.
        {"a zero byte before ok dropped too", {0x00, 0x12, 0x00, 0xAA, 0x77}, 0x77, 0},
        {"silence ends the drain", {}, -1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_fake_run(run);
        fake::peer_on({'T'}, {0xA6});
        if (!c.after_command.empty()) fake::peer_on({0xA5, 0xA5}, c.after_command);
        EXPECT_EQ(connect(run), Connect::connected);
        EXPECT_GE(fake::now_ticks(), c.min_ticks);
        EXPECT_EQ(receive_byte(run.link, ANSWER_TICKS), c.next_byte);
    }
}

} // namespace
