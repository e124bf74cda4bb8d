/*
 * Runs the main sequence with no /P or /V against a peer scripted by byte patterns, and compares
 * the whole console text and every byte sent. A full exchange is the handshake, the first CRC
 * check, the four information requests, a second check, a last check and the closing sequence.
 * Bootloader holds the replies with a fully equipped target as the default, and each case changes
 * one field. script turns those replies into peer_on rules, and hex_of joins the expected parts
 * into one hex text for comparison. Each case calls start_fake_run before script, so rules and
 * output from the previous case do not carry over.
 */
#include "support/fake_platform.h"
#include "support/run_fixture.h"

#include <gtest/gtest.h>

namespace {

using RunWithoutTransfers = RunTest;

// The next output starts with a backspace that overwrites the last character printed here.
const std::string ANNOUNCEMENT = "COM 1 at 115200 Baud:  ";
// These lines are built from the scripted values. 01 05 gives V1.5, 12 34 56 gives the target
// signature, and 01 00 gives 256 for the buffer. The available size comes from AVAILABLE_32K.
const std::string DEVICE_LINES = "Bootloader V1.5\n"
                                 "Target: 123456 /nonexistent/dir/flashwDEF\n"
                                 "Buffer: 256 Byte\n"
                                 "Size available: 32768 Byte\n";
// The handshake stops after "Tov", so the first check covers 54 6F 76 A5 A5
// A5 06, whose CRC-16/ARC is 0xEC1C.
const fake::Bytes FIRST_CHECK = {0xA5, 0x06, 0x1C, 0xEC};
// These checks carry their CRC low byte first, as FIRST_CHECK does.
const fake::Bytes SECOND_CHECK = {0xA5, 0x06, 0xF3, 0xBE};
const fake::Bytes LAST_CHECK = {0xA5, 0x06, 0xFB, 0x52};

// A value reply is A8, then a count of the data bytes plus one, then the data most significant
// byte first, then AA. Here 00 80 00 is 0x8000, which is 32768.
const fake::Bytes AVAILABLE_32K = {0xA8, 0x04, 0x00, 0x80, 0x00, 0xAA};
const fake::Bytes CONFIRMED = {0xAA};

struct Bootloader {
    bool offers_crc = true;
    fake::Bytes connect_reply = {0xAA}; // to the host's A5 A5
    fake::Bytes available = AVAILABLE_32K;
    fake::Bytes second_check_reply = CONFIRMED;
};

// A target that answers "Tov" with RPL_CONNECTED, and each later request once.
void script(const Bootloader& target) {
    // The host sends 'v' before this reply is heard, which is why HANDSHAKE holds "Tov".
    fake::peer_on({'T', 'o'}, {0xA6});
    fake::peer_on({0xA5, 0xA5}, target.connect_reply);
    if (target.offers_crc) {
        fake::peer_on(FIRST_CHECK, {0xAA});
    } else {
        // A7 to A5 06 means no CRC check is offered. The host then sends no CRC bytes and skips
        // the later checks, as the expected wire shows.
        fake::peer_on({0xA5, 0x06}, {0xA7});
    }
    fake::peer_on({0xA5, 0x00}, {0xA8, 0x03, 0x01, 0x05, 0xAA});
    fake::peer_on({0xA5, 0x02}, {0xA8, 0x04, 0x12, 0x34, 0x56, 0xAA});
    fake::peer_on({0xA5, 0x01}, {0xA8, 0x03, 0x01, 0x00, 0xAA});
    fake::peer_on({0xA5, 0x03}, target.available);
    fake::peer_on(SECOND_CHECK, target.second_check_reply);
    fake::peer_on(LAST_CHECK, {0xAA});
}

std::string hex_of(std::initializer_list<fake::Bytes> parts) {
    fake::Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return fake::hex(all);
}

const fake::Bytes HANDSHAKE = {0x54, 0x6F, 0x76, 0xA5, 0xA5};
const fake::Bytes REQUESTS = {0xA5, 0x00, 0xA5, 0x02, 0xA5, 0x01, 0xA5, 0x03};
const fake::Bytes CLOSING = {0xA5, 0x80, 0xA5, 0xA5, 0xA5, 0x05};

struct RunCase {
    const char* name;
    Bootloader target;
    std::string console;
    std::string sent;
    ExitCode exit_code;
};

TEST_F(RunWithoutTransfers, EndToEnd) {
    Bootloader no_crc;
    no_crc.offers_crc = false;
    // A leftover RPL_OK would be taken for the answer to the first check,
    // which then looks offered: the second one ends the run in "CRC-Error".
    Bootloader no_crc_zero_before_ok = no_crc;
    // The zero byte arrives before the connect's AA and must not shift which reply is matched to
    // which request.
    no_crc_zero_before_ok.connect_reply = {0x00, 0xAA};
    Bootloader no_flash;
    // A value reply with no data bytes reads as size 0, which ends the run after the second check.
    no_flash.available = {0xA8, 0x01, 0xAA};
    Bootloader bad_second_check;
    // AB instead of AA to the second check gives "CRC-Error" and leaves out the last check.
    bad_second_check.second_check_reply = {0xAB};
    const std::string connected = ANNOUNCEMENT + "\bConnected\n";

    const std::vector<RunCase> cases = {
        // The last check waits 5 ticks for a possible "not offered" before it
        // sends the CRC, and those 5 ticks are timed.
        {"complete",
         {},
         connected + DEVICE_LINES + "CRC: o.k.\nElapsed time: 0.27 seconds\n\n",
         hex_of({HANDSHAKE, FIRST_CHECK, REQUESTS, SECOND_CHECK, LAST_CHECK, CLOSING}),
         ExitCode::complete},
        {"crc not offered", no_crc, connected + DEVICE_LINES + "Elapsed time: 0.00 seconds\n\n",
         hex_of({HANDSHAKE, {0xA5, 0x06}, REQUESTS, CLOSING}), ExitCode::complete},
        {"crc not offered, a zero byte before the connection's ok", no_crc_zero_before_ok,
         connected + DEVICE_LINES + "Elapsed time: 0.00 seconds\n\n",
         hex_of({HANDSHAKE, {0xA5, 0x06}, REQUESTS, CLOSING}), ExitCode::complete},
        {"second check fails", bad_second_check, connected + DEVICE_LINES + "CRC-Error\n",
         hex_of({HANDSHAKE, FIRST_CHECK, REQUESTS, SECOND_CHECK, CLOSING}), ExitCode::failed},
        {"no flash available", no_flash,
         connected + DEVICE_LINES.substr(0, DEVICE_LINES.rfind("Size")) +
             "Size available: 0 Byte\nMemory allocation error !\n",
         hex_of({HANDSHAKE, FIRST_CHECK, REQUESTS, SECOND_CHECK, CLOSING}), ExitCode::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_fake_run(run);
        script(c.target);
        EXPECT_EQ(finish_run(run, run_main_sequence(run)), c.exit_code);
        EXPECT_EQ(fake::console(), c.console);
        EXPECT_EQ(fake::hex(fake::sent()), c.sent);
    }
}

// Only "To" and the version request get answers; the other requests go unanswered. The run still
// connects and prints the version, then stops at the signature request with the failed code.
TEST_F(RunWithoutTransfers, SilentSignature) {
    fake::peer_on({'T', 'o'}, {0xA6});
    fake::peer_on({0xA5, 0x00}, {0xA8, 0x03, 0x01, 0x05, 0xAA});
    EXPECT_EQ(finish_run(run, run_main_sequence(run)), ExitCode::failed);
    EXPECT_EQ(fake::console(),
              ANNOUNCEMENT + "\bConnected\nBootloader V1.5\nError, wrong device informations\n");
    EXPECT_EQ(fake::hex(fake::sent()),
              hex_of({HANDSHAKE, FIRST_CHECK, {0xA5, 0x00, 0xA5, 0x02}, CLOSING}));
}

// The key comes while no rule answers. Sending stops only after the init pass in progress ends
// with its 0xFF, and then the closing sequence follows.
TEST_F(RunWithoutTransfers, KeyPressWhileConnecting) {
    fake::press_key_at(8);
    EXPECT_EQ(finish_run(run, run_main_sequence(run)), ExitCode::aborted);
    EXPECT_EQ(fake::console(), ANNOUNCEMENT + "\b/\nAborted\n");
    const fake::Bytes& sent = fake::sent();
    ASSERT_GE(sent.size(), CLOSING.size());
    EXPECT_EQ(fake::hex({sent.end() - static_cast<long>(CLOSING.size()), sent.end()}),
              fake::hex(CLOSING));
    EXPECT_EQ(sent[sent.size() - CLOSING.size() - 1], 0xFF); // after a whole pass
}

} // namespace
