/*
 * Tests read_answer and crc_check against a fake target in virtual ticks. ReadAnswer sends timed
 * bursts of bytes from the target and checks the status and value that read_answer makes of them,
 * and that it sends nothing. CrcExchange sets the link's crc register and scripts the target's
 * replies to the bytes sent. It then checks the result, the exact bytes sent and the register
 * afterwards. Each case begins with start_fake_run, so no bytes or ticks carry over from one case
 * to the next.
 */
#include "link/serial_link.h"
#include "protocol/protocol.h"
#include "support/fake_platform.h"
#include "support/run_fixture.h"

#include <gtest/gtest.h>

namespace {

using ReadAnswer = RunTest;
using CrcExchange = RunTest;

// Silence and protocol errors carry value 0, and the cases compare the value too.
const Answer SILENCE{AnswerStatus::silence, 0};
const Answer PROTOCOL_ERROR{AnswerStatus::protocol_error, 0};
Answer value(uint32_t number) {
    return {AnswerStatus::value, number};
}

// Bytes the target sends, starting at the given virtual tick.
struct Burst {
    // Virtual ticks, as used by the fake platform.
    double at_tick;
    fake::Bytes bytes;
};

struct AnswerCase {
    const char* name;
    std::vector<Burst> bursts;
    Answer expected;
};

// The 0x55 filler is a byte that read_answer skips, as the "bytes before the answer skipped" case
// shows.
fake::Bytes junk_then(size_t junk, const fake::Bytes& tail) {
    fake::Bytes bytes(junk, 0x55);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

TEST_F(ReadAnswer, ByteStreams) {
    // An answer is the value code 0xA8, then a length that counts itself plus 0 to 3 data bytes,
    // then the ok code 0xAA. For example, 03 01 05 gives 0x105, high byte first. Lengths other
    // than 1 to 4 are protocol errors. A fail code before the answer is an error, while 0xA7 is
    // skipped. Gaps of 4 ticks between bytes are waited out, but a gap of 6.5 ticks counts as
    // silence. 1023 skipped bytes are tolerated; 1024 end in silence.
    const std::vector<AnswerCase> cases = {
        {"two data bytes", {{0, {0xA8, 0x03, 0x01, 0x05, 0xAA}}}, value(0x105)},
        {"no data bytes", {{0, {0xA8, 0x01, 0xAA}}}, value(0)},
        {"three data bytes", {{0, {0xA8, 0x04, 0x12, 0x34, 0x56, 0xAA}}}, value(0x123456)},
        {"largest value", {{0, {0xA8, 0x04, 0xFF, 0xFF, 0xFF, 0xAA}}}, value(0xFFFFFF)},
        {"bytes before the answer skipped",
         {{0, {0x00, 0x55, 0xA7, 0xA8, 0x02, 0x07, 0xAA}}},
         value(7)},
        {"fail before the answer", {{0, {0xAB, 0xA8, 0x02, 0x07, 0xAA}}}, PROTOCOL_ERROR},
        {"fail code as data", {{0, {0xA8, 0x02, 0xAB, 0xAA}}}, value(0xAB)},
        {"ok code as data", {{0, {0xA8, 0x02, 0xAA, 0xAA}}}, value(0xAA)},
        {"value code as length", {{0, {0xA8, 0xA8, 0x00}}}, PROTOCOL_ERROR},
        {"length 0", {{0, {0xA8, 0x00, 0xAA}}}, PROTOCOL_ERROR},
        {"length 5", {{0, {0xA8, 0x05, 0x00}}}, PROTOCOL_ERROR},
        {"length 255", {{0, {0xA8, 0xFF, 0x01, 0x02, 0x03, 0xAA}}}, PROTOCOL_ERROR},
        {"fail where ok is due", {{0, {0xA8, 0x02, 0x07, 0xAB}}}, PROTOCOL_ERROR},
        {"data where ok is due", {{0, {0xA8, 0x01, 0x07, 0xAA}}}, PROTOCOL_ERROR},
        {"silence at once", {}, SILENCE},
        {"unsupported alone", {{0, {0xA7}}}, SILENCE},
        {"silence before the length", {{0, {0xA8}}}, SILENCE},
        {"silence after length 0", {{0, {0xA8, 0x00}}}, SILENCE},
        {"silence after length 5", {{0, {0xA8, 0x05}}}, SILENCE},
        {"silence between data bytes", {{0, {0xA8, 0x04, 0x12}}}, SILENCE},
        {"silence instead of ok", {{0, {0xA8, 0x02, 0x07}}}, SILENCE},
        {"each byte has its own wait",
         {{4, {0xA8}}, {8, {0x02}}, {12, {0x07}}, {16, {0xAA}}},
         value(7)},
        {"a gap of six ticks is silence", {{0, {0xA8, 0x02}}, {6.5, {0x07, 0xAA}}}, SILENCE},
        {"1023 skipped bytes", {{0, junk_then(1023, {0xA8, 0x02, 0x07, 0xAA})}}, value(7)},
        {"1024 skipped bytes give up", {{0, junk_then(1024, {0xA8, 0x02, 0x07, 0xAA})}}, SILENCE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_fake_run(run);
        for (const auto& burst : c.bursts)
            fake::peer_send(burst.bytes, burst.at_tick);
        const Answer answer = read_answer(run.link);
        EXPECT_EQ(answer.status, c.expected.status);
        EXPECT_EQ(answer.value, c.expected.value);
        // read_answer only listens, so nothing may have been sent.
        EXPECT_TRUE(fake::sent().empty());
    }
}

struct CrcCase {
    const char* name;
    uint16_t register_before;
    fake::Bytes reply_to_command; // empty: silence
    fake::Bytes reply_to_crc;     // empty: silence
    CrcCheck expected;
    fake::Bytes expected_sent;
    uint16_t register_after;
};

// crc_check sends A5 06 and then the register, low byte first; the command itself first updates
// the register. From 0, A5 06 leaves 0x52FB, so FB 52 goes out, and the register ends at 0. From
// 0x4A9C it becomes 0xA513, so 13 A5 is sent. A reply of 0xA7 to the command means not offered:
// the crc is not sent, and the register keeps its value after the command. Only a 0xAA after the
// crc bytes confirms.
TEST_F(CrcExchange, ExchangeAndResult) {
    const std::vector<CrcCase> cases = {
        {"confirmed", 0, {}, {0xAA}, CrcCheck::confirmed, {0xA5, 0x06, 0xFB, 0x52}, 0},
        {"not offered", 0, {0xA7}, {}, CrcCheck::not_offered, {0xA5, 0x06}, 0x52FB},
        {"silence after the command still sends the crc",
         0,
         {},
         {},
         CrcCheck::not_confirmed,
         {0xA5, 0x06, 0xFB, 0x52},
         0},
        {"any other byte after the command",
         0,
         {0xAA},
         {0xAA},
         CrcCheck::confirmed,
         {0xA5, 0x06, 0xFB, 0x52},
         0},
        {"the reply to the command is not the confirmation",
         0,
         {0xAA},
         {},
         CrcCheck::not_confirmed,
         {0xA5, 0x06, 0xFB, 0x52},
         0},
        {"wrong reply", 0, {}, {0xAB}, CrcCheck::not_confirmed, {0xA5, 0x06, 0xFB, 0x52}, 0},
        {"crc bytes 13 and A5 go out unescaped",
         0x4A9C,
         {},
         {0xAA},
         CrcCheck::confirmed,
         {0xA5, 0x06, 0x13, 0xA5},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_fake_run(run);
        run.link.crc_register = c.register_before;
        // The target answers the two command bytes only when a reply is given for that point.
        if (!c.reply_to_command.empty()) fake::peer_on({0xA5, 0x06}, c.reply_to_command);
        if (!c.reply_to_crc.empty()) fake::peer_on(c.expected_sent, c.reply_to_crc);
        EXPECT_EQ(crc_check(run.link), c.expected);
        EXPECT_EQ(fake::hex(fake::sent()), fake::hex(c.expected_sent));
        EXPECT_EQ(run.link.crc_register, c.register_after);
    }
}

// Each request goes out as A5 and its code and updates the register, so the crc sent afterwards,
// F3 BE, covers all four requests, and the register returns to 0.
TEST_F(CrcExchange, CoversTheDeviceInformationRequests) {
    for (uint8_t code :
         {CMD_GET_VERSION, CMD_GET_SIGNATURE, CMD_GET_BUFFER_SIZE, CMD_GET_AVAILABLE_SIZE})
        send_command(run.link, code);
    const fake::Bytes expected = {0xA5, 0x00, 0xA5, 0x02, 0xA5, 0x01,
                                  0xA5, 0x03, 0xA5, 0x06, 0xF3, 0xBE};
    fake::peer_on(expected, {0xAA});
    EXPECT_EQ(crc_check(run.link), CrcCheck::confirmed);
    EXPECT_EQ(fake::hex(fake::sent()), fake::hex(expected));
    EXPECT_EQ(run.link.crc_register, 0);
}

} // namespace
