/*
 * Drives the emulated bootloader target one byte at a time through target_receive, after
 * target_reset has set it up from a TargetSettings, and checks what it sends back. The tests cover
 * waking on the init string plus 0xFF, answers to single commands, the CRC-16/ARC check, program
 * and verify streams that land in target.flash, injected faults, one-wire echoes and the byte
 * timing of Wire. feed collects the target's own reply bytes, and awake_target gives a target that
 * has already answered the wake with 0xA6. Most tests are tables whose cases each start from a
 * freshly reset target, so no state carries from one case to the next.
 */
#include "emulator/emulated_target.h"
#include "support/crc16_oracle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies each char into one byte with no terminator, so "Tovu" gives four bytes and an empty
// string gives an empty vector.
Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Takes the left side by value and appends to that copy, so neither operand changes; the tests use
// it to splice init strings, commands and streams together.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Default settings need exactly this to wake, as awake_target checks against the reply 0xA6.
const Bytes WAKE = bytes_of("Tovu") + Bytes{0xFF};

// The target's own replies (echoes left out) to the bytes fed, all arriving at now_ns.
Bytes feed(EmulatedTarget& target, const Bytes& bytes, int64_t now_ns = 0) {
    // Only non-echo bytes are kept, so one-wire targets still give the same results here.
    Bytes out;
    for (uint8_t b : bytes) {
        // A fresh vector for each byte, because target_receive appends to whatever vector it is
        // given, as the transfer test shows by collecting into one vector.
        std::vector<TargetReply> replies;
        target_receive(target, b, now_ns, replies);
        for (const TargetReply& r : replies)
            if (!r.echo) out.push_back(r.byte);
    }
    return out;
}

// Uses EXPECT rather than ASSERT, so a failed wake is reported and the caller's own checks still
// run on the returned target.
EmulatedTarget awake_target(const TargetSettings& settings = {}) {
    EmulatedTarget target;
    target_reset(target, settings);
    EXPECT_EQ(feed(target, WAKE), Bytes{0xA6});
    return target;
}

// Reference CRC-16/ARC for the checks below.
uint16_t crc_arc(const Bytes& bytes) {
    // The register starts at 0; the CRC test first confirms the oracle against the check value
    // 0xBB3D for "123456789".
    return support::crc16_arc(0, bytes);
}

// The data stream of a program or verify pass: escapes for 0x13 and 0xA5, closed by A5 80.
Bytes stream_of(const Bytes& data) {
    // Example: 0x13 becomes A5 93 and 0xA5 becomes A5 25, while other bytes pass unchanged.
    Bytes out;
    for (uint8_t b : data) {
        if (b == 0x13 || b == 0xA5) {
            out.push_back(0xA5);
            // The sum is cut to 8 bits: 0xA5 + 0x80 = 0x125 gives 0x25.
            b = static_cast<uint8_t>(b + 0x80);
        }
        out.push_back(b);
    }
    out.push_back(0xA5);
    out.push_back(0x80);
    return out;
}

TEST(EmulatedTargetWake, AnswersOnlyAfterTheWholeInitStringAndFF) {
    struct Case {
        const char* name;
        std::string init;
        Bytes heard;
        int answered_at; // index of the byte after which RPL_CONNECTED comes; -1 none
    };
    // "noise before" answers on index 9, the FF after the full "Tovu". "broken pass first" shows
    // that an FF after a partial "Tov" does not wake the target. "overlapping start" needs the
    // matcher to keep the second T as a new start after TTT. In "bytes above 0x7F" the first FF is
    // part of the init string and only the second one closes it.
    const Case cases[] = {
        {"plain pass", "Tovu", WAKE, 4},
        {"no closing FF", "Tovu", bytes_of("TovuTovu"), -1},
        {"noise before", "Tovu", bytes_of("x\x13Tov") + WAKE, 9},
        {"broken pass first", "Tovu", bytes_of("Tov") + Bytes{0xFF} + WAKE, 8},
        {"wrong byte", "Tovu", bytes_of("Tovx") + Bytes{0xFF}, -1},
        {"overlapping start", "TTab", bytes_of("TTTab") + Bytes{0xFF}, 5},
        {"empty init string", "", Bytes{0x00, 0xFF}, 1},
        {"bytes above 0x7F", "\x1b\xff", Bytes{0x1B, 0xFF, 0xFF}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetSettings settings;
        settings.init_string = c.init;
        EmulatedTarget target;
        target_reset(target, settings);
        // Records only the first answer; every later reply is still checked to be 0xA6.
        int answered_at = -1;
        for (size_t i = 0; i < c.heard.size(); ++i) {
            Bytes replies = feed(target, Bytes{c.heard[i]});
            if (!replies.empty()) {
                EXPECT_EQ(replies, Bytes{0xA6});
                if (answered_at < 0) answered_at = static_cast<int>(i);
            }
        }
        EXPECT_EQ(answered_at, c.answered_at);
    }
}

TEST(EmulatedTargetCommands, AnswersEachCommand) {
    struct Case {
        const char* name;
        void (*adjust)(TargetSettings&);
        Bytes sent;
        Bytes expected;
    };
    // A value comes back as A8, then a count that includes itself, then the value big-endian with
    // leading zero bytes dropped, then AA. Version 0x0105 gives A8 03 01 05 AA, 0x7F gives A8 02
    // 7F AA, and a flash size of 0 gives A8 01 AA. The value bytes are sent raw even when they
    // equal reply codes. The stray "To" after the wake is ignored.
    const Case cases[] = {
        {"lead byte command", [](TargetSettings&) {}, {0xA5, 0xA5}, {0xAA}},
        {"stray init bytes first", [](TargetSettings&) {}, {'T', 'o', 0xA5, 0xA5}, {0xAA}},
        {"version",
         [](TargetSettings& s) { s.version = 0x0105; },
         {0xA5, 0x00},
         {0xA8, 0x03, 0x01, 0x05, 0xAA}},
        {"signature",
         [](TargetSettings& s) { s.signature = 0x123456; },
         {0xA5, 0x02},
         {0xA8, 0x04, 0x12, 0x34, 0x56, 0xAA}},
        {"small signature",
         [](TargetSettings& s) { s.signature = 0x7F; },
         {0xA5, 0x02},
         {0xA8, 0x02, 0x7F, 0xAA}},
        {"buffer size",
         [](TargetSettings& s) { s.buffer_size = 128; },
         {0xA5, 0x01},
         {0xA8, 0x02, 0x80, 0xAA}},
        {"buffer of 65536",
         [](TargetSettings& s) { s.buffer_size = 65536; },
         {0xA5, 0x01},
         {0xA8, 0x04, 0x01, 0x00, 0x00, 0xAA}},
        {"available size",
         [](TargetSettings& s) { s.flash_size = 0x7E00; },
         {0xA5, 0x03},
         {0xA8, 0x03, 0x7E, 0x00, 0xAA}},
        {"no flash", [](TargetSettings& s) { s.flash_size = 0; }, {0xA5, 0x03}, {0xA8, 0x01, 0xAA}},
        {"value bytes equal to reply codes",
         [](TargetSettings& s) { s.signature = 0xA5AAA8; },
         {0xA5, 0x02},
         {0xA8, 0x04, 0xA5, 0xAA, 0xA8, 0xAA}},
        {"crc check not offered",
         [](TargetSettings& s) { s.crc_offered = false; },
         {0xA5, 0x06},
         {0xA7}},
        {"verify not offered",
         [](TargetSettings& s) { s.verify_offered = false; },
         {0xA5, 0x07},
         {0xA7}},
        {"end of data outside a stream", [](TargetSettings&) {}, {0xA5, 0x80}, {}},
        {"unknown command", [](TargetSettings&) {}, {0xA5, 0x42}, {0xA7}},
        {"closing sequence", [](TargetSettings&) {}, {0xA5, 0x80, 0xA5, 0xA5, 0xA5, 0x05}, {0xAA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetSettings settings;
        // Adjusts a copy of the defaults before waking, so each case differs from the defaults in
        // one setting only.
        c.adjust(settings);
        EmulatedTarget target = awake_target(settings);
        EXPECT_EQ(feed(target, c.sent), c.expected);
    }
}

TEST(EmulatedTargetCommands, ExitLeavesTheBootloader) {
    EmulatedTarget target = awake_target();
    feed(target, {0xA5, 0x05});
    EXPECT_TRUE(target_exited(target));
    // After A5 05 nothing is answered, not even the A5 A5 command that otherwise gets AA.
    EXPECT_TRUE(feed(target, {0xA5, 0xA5, 0xA5, 0x00}).empty());
}

TEST(EmulatedTargetCrc, CoversEverythingHeardSinceTheLastCheck) {
    EmulatedTarget target;
    target_reset(target, TargetSettings{});
    ASSERT_EQ(crc_arc(bytes_of("123456789")), 0xBB3D);

    // The first check covers the passes heard before the wake-up as well.
    Bytes heard = bytes_of("Tov") + WAKE + Bytes{'T', 0xA5, 0x06};
    Bytes replies = feed(target, heard);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], 0xA6);
    EXPECT_NE(replies[1], 0xA7); // said at once, so the host need not wait
    // The two CRC bytes go low byte first, as the pair fed on the next line shows.
    uint16_t crc = crc_arc(heard);
    EXPECT_EQ(feed(target, {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)}),
              Bytes{0xAA});

    // Right after a check the register is 0: A5 06 alone gives 0x52FB.
    EXPECT_EQ(feed(target, {0xA5, 0x06, 0xFB, 0x52}).at(1), 0xAA);
    // The replies are dropped, but these eight command bytes still enter the register. Together
    // with A5 06 they give 0xBEF3, which shows that only received bytes are counted and reply
    // bytes are not.
    feed(target, {0xA5, 0x00, 0xA5, 0x02, 0xA5, 0x01, 0xA5, 0x03});
    EXPECT_EQ(feed(target, {0xA5, 0x06, 0xF3, 0xBE}).at(1), 0xAA);

    // A mismatch is answered with RPL_FAIL, and both ends start afresh after it.
    EXPECT_EQ(feed(target, {0xA5, 0x06, 0xFB, 0x53}).at(1), 0xAB);
    // The register was cleared even by the failed check, since A5 06 alone once more gives 0x52FB.
    EXPECT_EQ(feed(target, {0xA5, 0x06, 0xFB, 0x52}).at(1), 0xAA);
}

TEST(EmulatedTargetCrc, CrcBytesAreTakenRawEvenWhenTheyLookLikeCodes) {
    EmulatedTarget target = awake_target();
    feed(target, {0xA5, 0x06, 0x00, 0x00}); // resynchronise the register at 0
    Bytes command{0xA5, 0x00, 0xA5, 0xA5};
    for (uint8_t filler = 0; filler < 255; ++filler) {
        // One filler byte followed by A5 06, so the register after the resync covers exactly these
        // three bytes.
        Bytes probe = Bytes{filler} + Bytes{0xA5, 0x06};
        uint16_t crc = crc_arc(probe);
        // Stops at a filler whose CRC has 0xA5 or 0x13 as its low byte, or 0xA5 as its high byte.
        // Sent raw, such a byte would read as an escape or lead byte if the target parsed it as
        // stream or command data.
        if ((crc & 0xFF) == 0xA5 || (crc & 0xFF) == 0x13 || (crc >> 8) == 0xA5) {
            feed(target, probe);
            Bytes replies =
                feed(target, {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)});
            EXPECT_EQ(replies, Bytes{0xAA}) << "CRC " << crc;
            return;
        }
    }
    FAIL() << "no filler gives a CRC byte of 0xA5 or 0x13";
}

TEST(EmulatedTargetTransfer, ProgramWritesBlocksAndVerifyCompares) {
    TargetSettings settings;
    settings.buffer_size = 4;
    settings.flash_size = 16;
    settings.block_write_ns = 5'000'000;
    EmulatedTarget target = awake_target(settings);

    // 0x93, 0x25 and 0x80 equal the second bytes of escapes and of the end marker. They must be
    // stored literally because no A5 comes before them.
    const Bytes data{0x13, 0xA5, 0x00, 0x93, 0x25, 0x80, 0xA5, 0x13, 0x11, 0xFF};
    Bytes stream = Bytes{0xA5, 0x04} + stream_of(data);
    std::vector<TargetReply> replies;
    // All bytes arrive at 1000 ns. Ten bytes in blocks of four give two A9 replies for the full
    // blocks, and the final AA covers the two-byte tail.
    for (uint8_t b : stream)
        target_receive(target, b, 1000, replies);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].byte, 0xA9);
    EXPECT_EQ(replies[1].byte, 0xA9);
    EXPECT_EQ(replies[2].byte, 0xAA);
    // Every block, the last partial one too, takes its write time before the answer.
    for (const TargetReply& r : replies)
        EXPECT_EQ(r.ready_ns, 1000 + 5'000'000);

    // The flash past the ten written bytes reads 0xFF, the value a reset target holds.
    Bytes expected_flash = data + Bytes(6, 0xFF);
    EXPECT_EQ(target.flash, expected_flash);

    // A5 07 alone is answered at once; the stream on the next line then gets only the final AA.
    EXPECT_EQ(feed(target, Bytes{0xA5, 0x07}).size(), 1u);
    EXPECT_EQ(feed(target, stream_of(data)), Bytes{0xAA});
    // Verify compares only the bytes sent, so the data plus the six 0xFF tail bytes still matches.
    EXPECT_EQ(feed(target, Bytes{0xA5, 0x07} + stream_of(data + Bytes(6, 0xFF))),
              (Bytes{0xA9, 0xAA}));

    Bytes changed = data;
    changed[7] = 0x12;
    EXPECT_EQ(feed(target, Bytes{0xA5, 0x07} + stream_of(changed)), (Bytes{0xA9, 0xAB}));
    EXPECT_EQ(feed(target, Bytes{0xA5, 0x07} + stream_of(Bytes(17, 0xFF))).back(), 0xAB)
        << "a stream longer than the flash cannot match";
    EXPECT_EQ(target.flash, expected_flash) << "verify never writes";
}

TEST(EmulatedTargetTransfer, StreamEdges) {
    struct Case {
        const char* name;
        Bytes stream; // after A5 04
        Bytes expected;
        Bytes flash_start;
    };
    // "beyond the flash" writes four blocks to fill 16 bytes; the fifth block is answered AB, and
    // so is the end marker. "unknown escape" gets two AB replies, yet the four plain bytes still
    // reach flash.
    const Case cases[] = {
        {"whole blocks only",
         stream_of({1, 2, 3, 4, 5, 6, 7, 8}),
         {0xA9, 0xA9, 0xAA},
         {1, 2, 3, 4, 5, 6, 7, 8, 0xFF}},
        {"single byte", stream_of({0x42}), {0xAA}, {0x42, 0xFF}},
        {"beyond the flash",
         stream_of(Bytes(20, 0x00)),
         {0xA9, 0xA9, 0xA9, 0xA9, 0xAB, 0xAB},
         Bytes(16, 0x00)},
        {"unknown escape", {1, 0xA5, 0x11, 2, 3, 4, 0xA5, 0x80}, {0xAB, 0xAB}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetSettings settings;
        settings.buffer_size = 4;
        settings.flash_size = 16;
        EmulatedTarget target = awake_target(settings);
        EXPECT_EQ(feed(target, Bytes{0xA5, 0x04} + c.stream), c.expected);
        // Compares only the leading part of the flash that each case lists.
        EXPECT_TRUE(std::equal(c.flash_start.begin(), c.flash_start.end(), target.flash.begin()));
        // Even a failed stream leaves the target taking commands again.
        EXPECT_EQ(feed(target, {0xA5, 0xA5}), Bytes{0xAA}) << "back in command mode";
    }
}

TEST(EmulatedTargetFaults, InjectedFaultsShowOnTheLine) {
    // 0x13 is left out, so the stream has no escapes and stream byte n is data byte n. For
    // example, drop_stream_byte = 2 removes 0x11, leaving eleven bytes: two full blocks and a
    // tail.
    const Bytes data{0x10, 0x11, 0x12, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C};
    struct Case {
        const char* name;
        void (*adjust)(TargetSettings&);
        Bytes expected;
        Bytes flash_start;
    };
    // A muted target still writes every block, as the full data in flash shows. With
    // bad_reply_block = 2, only the second block is answered AA instead of A9.
    const Case cases[] = {
        {"no fault", [](TargetSettings&) {}, {0xA9, 0xA9, 0xA9, 0xAA}, data},
        {"second stream byte dropped",
         [](TargetSettings& s) { s.drop_stream_byte = 2; },
         {0xA9, 0xA9, 0xAA},
         {0x10, 0x12, 0x14, 0x15, 0x16}},
        {"first stream byte corrupted",
         [](TargetSettings& s) { s.corrupt_stream_byte = 1; },
         {0xA9, 0xA9, 0xA9, 0xAA},
         {0x11, 0x11, 0x12}},
        {"silent after one block",
         [](TargetSettings& s) { s.mute_after_blocks = 1; },
         {0xA9},
         data},
        {"silent from the start", [](TargetSettings& s) { s.mute_after_blocks = 0; }, {}, data},
        {"second block answered wrongly",
         [](TargetSettings& s) { s.bad_reply_block = 2; },
         {0xA9, 0xAA, 0xA9, 0xAA},
         data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetSettings settings;
        settings.buffer_size = 4;
        settings.flash_size = 16;
        c.adjust(settings);
        EmulatedTarget target = awake_target(settings);
        EXPECT_EQ(feed(target, Bytes{0xA5, 0x04} + stream_of(data)), c.expected);
        EXPECT_TRUE(std::equal(c.flash_start.begin(), c.flash_start.end(), target.flash.begin()));
    }
}

TEST(EmulatedTargetFaults, StreamBytesAreCountedOverAllStreams) {
    TargetSettings settings;
    settings.buffer_size = 4;
    settings.flash_size = 8;
    // The first stream 01 02 A5 80 counts as four bytes, so the end marker is counted too. Byte 5
    // spoils the verify and fails it; byte 5 is past by the third stream, which matches.
    settings.corrupt_stream_byte = 5; // the first byte of the second stream
    EmulatedTarget target = awake_target(settings);
    EXPECT_EQ(feed(target, Bytes{0xA5, 0x04} + stream_of({1, 2})), Bytes{0xAA});
    EXPECT_EQ(feed(target, Bytes{0xA5, 0x07} + stream_of({1, 2})), (Bytes{0xA9, 0xAB}));
    EXPECT_EQ(feed(target, Bytes{0xA5, 0x07} + stream_of({1, 2})), (Bytes{0xA9, 0xAA}));
}

TEST(EmulatedTargetOneWire, EchoesEveryByteBeforeItsReplies) {
    TargetSettings settings;
    settings.one_wire = true;
    EmulatedTarget target;
    target_reset(target, settings);
    Bytes line;
    // Each byte's first reply is its echo, so the line reads as each host byte followed by that
    // byte's answers.
    for (uint8_t b : WAKE + Bytes{0xA5, 0xA5}) {
        std::vector<TargetReply> replies;
        target_receive(target, b, 0, replies);
        ASSERT_FALSE(replies.empty());
        EXPECT_TRUE(replies[0].echo);
        for (const TargetReply& r : replies)
            line.push_back(r.byte);
    }
    EXPECT_EQ(line, (bytes_of("Tovu") + Bytes{0xFF, 0xA6, 0xA5, 0xA5, 0xAA}));
}

TEST(EmulatedTargetWire, EveryByteTakesTenBitTimesEachWay) {
    Wire wire;
    wire_set_rate(wire, 9600);
    // Ten bit times at 9600 baud are 1,041,666.67 ns, cut to a whole number.
    const int64_t byte_ns = 1'041'666;
    EXPECT_EQ(wire.byte_ns, byte_ns);

    // Two bytes handed over together: the second waits for the wire.
    EXPECT_EQ(wire_host_byte(wire, 0), byte_ns);
    EXPECT_EQ(wire_host_byte(wire, 0), 2 * byte_ns);
    // A byte handed over later than the wire is free starts then.
    EXPECT_EQ(wire_host_byte(wire, 5 * byte_ns), 6 * byte_ns);

    // All three replies are ready at 6 byte times. The echo arrives at that moment, and each later
    // reply waits one byte time behind the one before it.
    wire_target_replies(
        wire, {{0x41, 6 * byte_ns, true}, {0xA8, 6 * byte_ns, false}, {0x01, 6 * byte_ns, false}});
    EXPECT_EQ(wire_next_arrival(wire), 6 * byte_ns); // an echo is the host's own signal
    EXPECT_FALSE(wire_host_has_byte(wire, 6 * byte_ns - 1));
    EXPECT_EQ(wire_take(wire), 0x41);
    EXPECT_EQ(wire_next_arrival(wire), 7 * byte_ns);
    EXPECT_FALSE(wire_host_has_byte(wire, 7 * byte_ns - 1));
    EXPECT_TRUE(wire_host_has_byte(wire, 7 * byte_ns));
    EXPECT_EQ(wire_take(wire), 0xA8);
    EXPECT_EQ(wire_next_arrival(wire), 8 * byte_ns);

    // The 0x01 due at 8 byte times counts as arrived and is dropped. -1 means nothing is left
    // queued.
    wire_discard_arrived(wire, 8 * byte_ns);
    EXPECT_EQ(wire_next_arrival(wire), -1);
}

} // namespace
