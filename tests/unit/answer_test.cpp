/*
 * Checks read_answer and crc_check against scripted target bytes on the fake line. Each case
 * resets the run, then either queues the target's bytes at virtual ticks or arms replies to what
 * the host sends. It then compares the result number, the bytes the host sent and the CRC
 * register.
 */
#include "link/serial_link.h"
#include "protocol/protocol.h"
#include "support/fake_platform.h"
#include "support/run_state.h"

#include <gtest/gtest.h>

namespace {

// Bytes the target sends, starting at the given virtual tick.
struct Burst {
    // This is the virtual time, in ticks, at which the burst's first byte arrives; fractions are
    // allowed.
    double at_tick;
    fake::Bytes bytes;
};

struct AnswerCase {
    const char* name;
    std::vector<Burst> bursts;
    int32_t expected;
};

// junk bytes of 0x55 come before the tail, to count against the limit on bytes skipped before an
// answer.
fake::Bytes junk_then(size_t junk, const fake::Bytes& tail) {
    fake::Bytes bytes(junk, 0x55);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

TEST(ReadAnswer, ByteStreams) {
    // 0xA8 opens an answer. A length byte follows that counts itself plus the data bytes, from 1
    // to 4, then the big-endian data and 0xAA; for example, length 3 with 01 05 gives 0x105. A bad
    // length, or any code but 0xAA where it is due, gives -2, and silence at any step gives -1.
    // 0xAB before the answer gives -2, while 0xA7 is skipped. Up to 1023 bytes before 0xA8 are
    // skipped, and a 1024th ends the wait as silence. Each byte has its own wait, so 4-tick gaps
    // pass and a 6.5-tick gap is silence.
    const std::vector<AnswerCase> cases = {
        {"two data bytes", {{0, {0xA8, 0x03, 0x01, 0x05, 0xAA}}}, 0x105},
        {"no data bytes", {{0, {0xA8, 0x01, 0xAA}}}, 0},
        {"three data bytes", {{0, {0xA8, 0x04, 0x12, 0x34, 0x56, 0xAA}}}, 0x123456},
        {"largest value", {{0, {0xA8, 0x04, 0xFF, 0xFF, 0xFF, 0xAA}}}, 0xFFFFFF},
        {"bytes before the answer skipped", {{0, {0x00, 0x55, 0xA7, 0xA8, 0x02, 0x07, 0xAA}}}, 7},
        {"fail before the answer", {{0, {0xAB, 0xA8, 0x02, 0x07, 0xAA}}}, -2},
        {"fail code as data", {{0, {0xA8, 0x02, 0xAB, 0xAA}}}, 0xAB},
        {"ok code as data", {{0, {0xA8, 0x02, 0xAA, 0xAA}}}, 0xAA},
        {"value code as length", {{0, {0xA8, 0xA8, 0x00}}}, -2},
        {"length 0", {{0, {0xA8, 0x00, 0xAA}}}, -2},
        {"length 5", {{0, {0xA8, 0x05, 0x00}}}, -2},
        {"length 255", {{0, {0xA8, 0xFF, 0x01, 0x02, 0x03, 0xAA}}}, -2},
        {"fail where ok is due", {{0, {0xA8, 0x02, 0x07, 0xAB}}}, -2},
        {"data where ok is due", {{0, {0xA8, 0x01, 0x07, 0xAA}}}, -2},
        {"silence at once", {}, -1},
        {"unsupported alone", {{0, {0xA7}}}, -1},
        {"silence before the length", {{0, {0xA8}}}, -1},
        {"silence after length 0", {{0, {0xA8, 0x00}}}, -1},
        {"silence after length 5", {{0, {0xA8, 0x05}}}, -1},
        {"silence between data bytes", {{0, {0xA8, 0x04, 0x12}}}, -1},
        {"silence instead of ok", {{0, {0xA8, 0x02, 0x07}}}, -1},
        {"each byte has its own wait", {{4, {0xA8}}, {8, {0x02}}, {12, {0x07}}, {16, {0xAA}}}, 7},
        {"a gap of six ticks is silence", {{0, {0xA8, 0x02}}, {6.5, {0x07, 0xAA}}}, -1},
        {"1023 skipped bytes", {{0, junk_then(1023, {0xA8, 0x02, 0x07, 0xAA})}}, 7},
        {"1024 skipped bytes give up", {{0, junk_then(1024, {0xA8, 0x02, 0x07, 0xAA})}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_run_state();
        for (const auto& burst : c.bursts)
            fake::peer_send(burst.bytes, burst.at_tick);
        EXPECT_EQ(read_answer(), c.expected);
        // Reading an answer never sends anything.
        EXPECT_TRUE(fake::sent().empty());
    }
}

// One exchange: the register before it, the target's replies to A5 06 and to the CRC bytes, the
// expected result, the bytes sent and the register after.
struct CrcCase {
    const char* name;
    uint16_t register_before;
    fake::Bytes reply_to_command; // empty: silence
    fake::Bytes reply_to_crc;     // empty: silence
    int16_t expected;
    fake::Bytes expected_sent;
    uint16_t register_after;
};

TEST(CrcCheck, ExchangeAndResult) {
    // crc_check sends A5 06, then the register's low byte and high byte. From register 0, A5 06
    // brings it to 0x52FB, so FB 52 go out and the register returns to 0. A reply of 0xA7 to the
    // command gives 2: nothing more is sent, and the register keeps 0x52FB. Only 0xAA after the
    // CRC bytes confirms. From 0x4A9C the register reaches 0xA513, so 13 and A5 go out raw.
    const std::vector<CrcCase> cases = {
        {"confirmed", 0, {}, {0xAA}, 0, {0xA5, 0x06, 0xFB, 0x52}, 0},
        {"not offered", 0, {0xA7}, {}, 2, {0xA5, 0x06}, 0x52FB},
        {"silence after the command still sends the crc",
         0,
         {},
         {},
         1,
         {0xA5, 0x06, 0xFB, 0x52},
         0},
        {"any other byte after the command", 0, {0xAA}, {0xAA}, 0, {0xA5, 0x06, 0xFB, 0x52}, 0},
        {"the reply to the command is not the confirmation",
         0,
         {0xAA},
         {},
         1,
         {0xA5, 0x06, 0xFB, 0x52},
         0},
        {"wrong reply", 0, {}, {0xAB}, 1, {0xA5, 0x06, 0xFB, 0x52}, 0},
        {"crc bytes 13 and A5 go out unescaped",
         0x4A9C,
         {},
         {0xAA},
         0,
         {0xA5, 0x06, 0x13, 0xA5},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_run_state();
        serial_link.crc_register = c.register_before;
        // The reply to the command is armed on the two command bytes, and the reply to the CRC on
        // the whole exchange.
        if (!c.reply_to_command.empty()) fake::peer_on({0xA5, 0x06}, c.reply_to_command);
        if (!c.reply_to_crc.empty()) fake::peer_on(c.expected_sent, c.reply_to_crc);
        EXPECT_EQ(crc_check(), c.expected);
        EXPECT_EQ(fake::hex(fake::sent()), fake::hex(c.expected_sent));
        // After a CRC is sent, the register ends at 0, because its own two bytes fed back through
        // it cancel it.
        EXPECT_EQ(serial_link.crc_register, c.register_after);
    }
}

// The register keeps running across commands, so the CRC that is sent covers all four requests as
// well as the check command.
TEST(CrcCheck, CoversTheDeviceInformationRequests) {
    reset_run_state();
    for (uint8_t code :
         {CMD_GET_VERSION, CMD_GET_SIGNATURE, CMD_GET_BUFFER_SIZE, CMD_GET_AVAILABLE_SIZE})
        send_command(code);
    // The four requests go out as A5 00, A5 02, A5 01 and A5 03. F3 BE is the register's low and
    // high byte after all ten command bytes.
    const fake::Bytes expected = {0xA5, 0x00, 0xA5, 0x02, 0xA5, 0x01,
                                  0xA5, 0x03, 0xA5, 0x06, 0xF3, 0xBE};
    fake::peer_on(expected, {0xAA});
    EXPECT_EQ(crc_check(), 0);
    EXPECT_EQ(fake::hex(fake::sent()), fake::hex(expected));
    EXPECT_EQ(serial_link.crc_register, 0);
}

} // namespace
