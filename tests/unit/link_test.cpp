/*
 * Checks the serial link stage by stage on the fake platform: opening the port from the /B and /C
 * options, the CRC, the bookkeeping of sent bytes on two-wire and one-wire lines, and the timing
 * of receive_byte in virtual ticks. echo_count 0 stands for a two-wire line. On a one-wire line
 * the tests expect it to sit one above the number of echoes still due.
 */
#include "link/serial_link.h"
#include "support/fake_platform.h"
#include "support/run_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fake::Bytes;

TEST(OpenLink, ClampsTheRateAndPicksThePort) {
    struct Case {
        std::vector<std::string> options;
        int com_number;
        uint32_t baud;
        std::string announcement;
    };
    // Rates of 0 and 1 become 2. Negative rates, and rates above 115200, fall back to 115200, and
    // 100000 is kept as given. COM numbers outside 1 to 4 fall back to 1, and /D changes neither
    // the port nor the rate.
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
        // The program name goes first, as in a real argument vector.
        args.insert(args.begin(), "flashwire");
        reset_run_state(args);
        open_link();
        std::string label = ::testing::PrintToString(c.options);
        EXPECT_EQ(fake::opened_com_number(), c.com_number) << label;
        EXPECT_EQ(serial_link.baud_rate, c.baud) << label;
        EXPECT_EQ(fake::configured_baud(), c.baud) << label;
        EXPECT_EQ(fake::console(), c.announcement) << label;
        // Opening calls configure exactly once and sends nothing.
        EXPECT_EQ(fake::configure_count(), 1) << label;
        EXPECT_TRUE(fake::sent().empty()) << label;
    }
}

// 0xBB3D is the standard check value of CRC-16/ARC for the digits 1 to 9.
TEST(Crc, ArcCheckValueAndSelfCancellation) {
    reset_run_state();
    for (char c : std::string("123456789"))
        crc_update(static_cast<uint8_t>(c));
    EXPECT_EQ(serial_link.crc_register, 0xBB3D);
    // Feeding the CRC's low byte and then its high byte brings the register back to 0.
    crc_update(0x3D);
    crc_update(0xBB);
    EXPECT_EQ(serial_link.crc_register, 0);
}

TEST(SendByte, TwoWireLineSendsEveryByteIntoTheCrc) {
    reset_run_state();
    fake::peer_send({0x55}); // must not be consumed: a two-wire line never polls
    send_command(0x06);
    send_byte(0x13);
    EXPECT_EQ(fake::hex(fake::sent()), "A5 06 13");
    EXPECT_EQ(serial_link.echo_count, 0);
    // The expected register is computed with crc_update from 0 over the bytes actually sent; the
    // second run then checks that sending alone produces the same value.
    uint16_t expected = 0;
    serial_link.crc_register = 0;
    for (uint8_t b : fake::sent())
        crc_update(b);
    expected = serial_link.crc_register;
    reset_run_state();
    send_command(0x06);
    send_byte(0x13);
    EXPECT_EQ(serial_link.crc_register, expected);
    EXPECT_EQ(receive_byte(0), -1);
}

TEST(ReceiveByte, TimeOutsAndSinglePoll) {
    reset_run_state();
    // A zero timeout polls once and lets no virtual time pass.
    EXPECT_EQ(receive_byte(0), -1);
    EXPECT_LT(fake::now_ticks(), 0.01);

    // A 5-tick timeout gives -1 after 5 ticks, and only a fraction of a tick more.
    EXPECT_EQ(receive_byte(5), -1);
    EXPECT_GE(fake::now_ticks(), 5.0);
    EXPECT_LT(fake::now_ticks(), 5.1);

    reset_run_state();
    // A byte that arrives within the wait, here at 4.5 ticks, is returned as soon as it arrives.
    fake::peer_send({0x42}, 4.5);
    EXPECT_EQ(receive_byte(5), 0x42);
    EXPECT_LT(fake::now_ticks(), 4.6);

    reset_run_state();
    fake::peer_send({0x42}, 5.5);
    // A byte arriving at 5.5 ticks misses the first wait but is kept for the next call.
    EXPECT_EQ(receive_byte(5), -1);
    EXPECT_EQ(receive_byte(5), 0x42);
}

TEST(ReceiveByte, OneWireEchoesAreDroppedAndRestartTheTimeOut) {
    reset_run_state();
    serial_link.echo_count = 3;
    // Three bytes, each 4 ticks after the one before: the two echoes restart
    // the 5-tick wait, so the third byte still counts.
    fake::peer_send({0x01}, 4);
    fake::peer_send({0x02}, 8);
    fake::peer_send({0x77}, 12);
    // Two echoes are dropped, taking the count from 3 to 1, before 0x77 is returned.
    EXPECT_EQ(receive_byte(5), 0x77);
    EXPECT_EQ(serial_link.echo_count, 1);

    reset_run_state();
    serial_link.echo_count = 3;
    fake::peer_send({0x01});
    // One poll with a zero timeout drops one echo and still reports -1.
    EXPECT_EQ(receive_byte(0), -1);
    EXPECT_EQ(serial_link.echo_count, 2);
}

TEST(SendByte, OneWireAccountingFollowsEveryByte) {
    reset_run_state();
    fake::peer_echo(true);
    serial_link.echo_count = 1;
    send_command(0x00);
    // 3, or 2 when the second byte's poll already dropped the first echo.
    EXPECT_GE(serial_link.echo_count, 2);
    EXPECT_LE(serial_link.echo_count, 3);
    fake::peer_send({0xA8}, 1);
    EXPECT_EQ(receive_byte(5), 0xA8);
    // 0xA8 is returned once the count is back at 1, with no echoes left due.
    EXPECT_EQ(serial_link.echo_count, 1);

    // A command starts the count afresh.
    serial_link.echo_count = 40;
    send_command(0x01);
    EXPECT_LE(serial_link.echo_count, 3);
}

TEST(SendByte, EchoCountSaturatesWhenEchoesStop) {
    reset_run_state();
    // 32767 is the largest int16_t value, so three more bytes with no echoes stop the count there
    // instead of wrapping.
    serial_link.echo_count = 32766;
    send_byte(0x00);
    send_byte(0x00);
    send_byte(0x00);
    EXPECT_EQ(serial_link.echo_count, 32767);
}

} // namespace
