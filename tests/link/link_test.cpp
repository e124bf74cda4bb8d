/*
 * Tests the link layer on the fake platform: opening the port with clamped options, the CRC,
 * sending, timed receiving and one-wire echo accounting. Each test works on the fixture's run,
 * whose link the functions under test read and change, and calls start_fake_run again to begin a
 * later case from a fresh run.
 */
#include "link/serial_link.h"
#include "support/fake_platform.h"
#include "support/run_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fake::Bytes;

using OpenLink = RunTest;
using SendByte = RunTest;
using ReceiveByte = RunTest;

// Rates below 2 become 2, a negative or above-115200 rate becomes 115200, and a COM number outside
// 1 to 4 falls back to COM 1.
TEST_F(OpenLink, ClampsTheRateAndPicksThePort) {
    struct Case {
        std::vector<std::string> options;
        int com_number;
        uint32_t baud;
        std::string announcement;
    };
    const Case cases[] = {
        {{}, 1, 115200, "COM 1 at 115200 Baud:  "},
        {{"/B0"}, 1, 2, "COM 1 at 2 Baud:  "},
        {{"/B1"}, 1, 2, "COM 1 at 2 Baud:  "},
        {{"/B-9600"}, 1, 115200, "COM 1 at 115200 Baud:  "},
        {{"/B9600"}, 1, 9600, "COM 1 at 9600 Baud:  "},
        {{"/B100000"}, 1, 100000, "COM 1 at 100000 Baud:  "},
        {{"/B230400"}, 1, 115200, "COM 1 at 115200 Baud:  "},
        {{"/C2"}, 2, 115200, "COM 2 at 115200 Baud:  "},
        {{"/C3"}, 3, 115200, "COM 3 at 115200 Baud:  "},
        {{"/C4"}, 4, 115200, "COM 4 at 115200 Baud:  "},
        {{"/C5"}, 1, 115200, "COM 1 at 115200 Baud:  "},
        {{"/C99"}, 1, 115200, "COM 1 at 115200 Baud:  "},
        {{"/C0"}, 1, 115200, "COM 1 at 115200 Baud:  "},
        {{"/C-3"}, 1, 115200, "COM 1 at 115200 Baud:  "},
        {{"/C3", "/D"}, 3, 115200, "COM 3 at 115200 Baud:  "},
        {{"/D-", "/B38400"}, 1, 38400, "COM 1 at 38400 Baud:  "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        // The program name goes first, as argv[0], so the options parse as on a real command line.
        args.insert(args.begin(), "flashwire");
        start_fake_run(run, args);
        // As connect_target starts: the announcement, then the port opened.
        const LinkOptions& options = run.options.link;
        announce_port(options, run.console);
        const Result<> opened = open_link(run.link, options, run.open_port(options, run.board));
        EXPECT_TRUE(opened.ok()) << opened.message;
        std::string label = ::testing::PrintToString(c.options);
        EXPECT_EQ(fake::opened_com_number(), c.com_number) << label;
        EXPECT_EQ(run.link.baud_rate, c.baud) << label;
        EXPECT_EQ(fake::configured_baud(), c.baud) << label;
        EXPECT_EQ(fake::console(), c.announcement) << label;
        // Opening configures the port exactly once and sends nothing to the target.
        EXPECT_EQ(fake::configure_count(), 1) << label;
        EXPECT_TRUE(fake::sent().empty()) << label;
    }
}

TEST(Crc, ArcCheckValueAndSelfCancellation) {
    uint16_t crc = 0;
    for (char c : std::string("123456789"))
        crc = crc16_update(crc, static_cast<uint8_t>(c));
    // 0xBB3D is the CRC-16/ARC check value for "123456789".
    EXPECT_EQ(crc, 0xBB3D);
    // Feeding the CRC back low byte first brings the register to 0, which is how a receiver checks
    // a block that ends with its CRC.
    crc = crc16_update(crc, 0x3D);
    crc = crc16_update(crc, 0xBB);
    EXPECT_EQ(crc, 0);
}

TEST_F(SendByte, TwoWireLineSendsEveryByteIntoTheCrc) {
    fake::peer_send({0x55}); // must not be consumed: a two-wire line never polls
    send_command(run.link, 0x06);
    send_byte(run.link, 0x13);
    // send_command puts 0xA5 before the command byte, and every byte goes into the CRC.
    EXPECT_EQ(fake::hex(fake::sent()), "A5 06 13");
    EXPECT_EQ(run.link.echo_count, 0);
    uint16_t expected = 0;
    for (uint8_t b : fake::sent())
        expected = crc16_update(expected, b);
    // A fresh run sends the same bytes so crc_register can be compared with the CRC computed over
    // exactly what went out.
    start_fake_run(run);
    send_command(run.link, 0x06);
    send_byte(run.link, 0x13);
    EXPECT_EQ(run.link.crc_register, expected);
    EXPECT_EQ(receive_byte(run.link, 0), -1);
}

TEST_F(ReceiveByte, TimeOutsAndSinglePoll) {
    EXPECT_EQ(receive_byte(run.link, 0), -1);
    EXPECT_LT(fake::now_ticks(), 0.01);

    EXPECT_EQ(receive_byte(run.link, 5), -1);
    EXPECT_GE(fake::now_ticks(), 5.0);
    EXPECT_LT(fake::now_ticks(), 5.1);

    start_fake_run(run);
    // A byte due at 4.5 ticks arrives inside the 5-tick wait; one due at 5.5 misses the first call
    // and is seen by the next.
    fake::peer_send({0x42}, 4.5);
    EXPECT_EQ(receive_byte(run.link, 5), 0x42);
    EXPECT_LT(fake::now_ticks(), 4.6);

    start_fake_run(run);
    fake::peer_send({0x42}, 5.5);
    EXPECT_EQ(receive_byte(run.link, 5), -1);
    EXPECT_EQ(receive_byte(run.link, 5), 0x42);
}

TEST_F(ReceiveByte, OneWireEchoesAreDroppedAndRestartTheTimeOut) {
    // With 3, two echoes are still expected before the answer, and each dropped echo lowers the
    // count by one, down to 1.
    run.link.echo_count = 3;
    // Three bytes, each 4 ticks after the one before: the two echoes restart
    // the 5-tick wait, so the third byte still counts.
    fake::peer_send({0x01}, 4);
    fake::peer_send({0x02}, 8);
    fake::peer_send({0x77}, 12);
    EXPECT_EQ(receive_byte(run.link, 5), 0x77);
    EXPECT_EQ(run.link.echo_count, 1);

    start_fake_run(run);
    run.link.echo_count = 3;
    fake::peer_send({0x01});
    // A zero timeout still looks once: that look drops one echo, which leaves 2 and returns -1.
    EXPECT_EQ(receive_byte(run.link, 0), -1);
    EXPECT_EQ(run.link.echo_count, 2);
}

TEST_F(SendByte, OneWireAccountingFollowsEveryByte) {
    fake::peer_echo(true);
    run.link.echo_count = 1;
    // Two bytes (0xA5 and the command) each add an expected echo to the starting 1.
    send_command(run.link, 0x00);
    // 3, or 2 when the second byte's poll already dropped the first echo.
    EXPECT_GE(run.link.echo_count, 2);
    EXPECT_LE(run.link.echo_count, 3);
    fake::peer_send({0xA8}, 1);
    EXPECT_EQ(receive_byte(run.link, 5), 0xA8);
    EXPECT_EQ(run.link.echo_count, 1);

    // A command starts the count afresh.
    run.link.echo_count = 40;
    send_command(run.link, 0x01);
    EXPECT_LE(run.link.echo_count, 3);
}

TEST_F(SendByte, EchoCountSaturatesWhenEchoesStop) {
    // Three sends from 32766 would pass 32767, but the count stops there.
    run.link.echo_count = 32766;
    send_byte(run.link, 0x00);
    send_byte(run.link, 0x00);
    send_byte(run.link, 0x00);
    EXPECT_EQ(run.link.echo_count, 32767);
}

} // namespace
