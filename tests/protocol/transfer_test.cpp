/*
 * Checks how an image loaded from an Intel HEX file is streamed to the target for programming or
 * verifying. Each case builds a fresh run with prepare, which also writes the file. It then
 * installs a peer model that hands every host byte to a StreamPeer, or to an emulated target in
 * the last test, and loads and sends the file with send_file. StreamPeer plays the target: it
 * strips escapes, rebuilds the image, replies after each block and after the end marker, and
 * records a fault whenever the host sends before a reply has arrived. The tests compare wire
 * bytes, console progress, the rebuilt image and the length of the final wait.
 */
#include "image/image.h"
#include "link/serial_link.h"
#include "protocol/protocol.h"
#include "support/fake_platform.h"
#include "support/run_fixture.h"
#include "support/hex_fixture.h"
#include "support/target_peer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using fake::Bytes;

// Five backspaces, because the progress field holds five hex digits and is overwritten in place.
const std::string BACK = "\b\b\b\b\b";

// The target's side of one program or verify stream: it undoes the escapes,
// collects the image bytes, answers after each block and after the end of
// data, and notes every byte the host sends before an answer has arrived.
struct StreamPeer {
    uint32_t block = 0; // image bytes between acknowledgements; 0: none
    // Sent after the two command bytes; when unset, the command gets no reply.
    std::optional<uint8_t> command_reply;
    // Sent after every block of image bytes; when unset, no block is ever acknowledged.
    std::optional<uint8_t> block_reply = RPL_CONTINUE;
    // Sent after the end marker; when unset, the host hears no result.
    std::optional<uint8_t> end_reply = RPL_OK;
    // Delay of every reply; the host must not send again before the reply has arrived.
    double reply_delay_ticks = 1;

    // Counts every raw byte taken, including the two command bytes.
    size_t seen = 0;
    // Set by a lead byte, so that the next byte is read as an escape code.
    bool escape = false;
    bool ended = false;
    // Tick at which the latest reply reaches the host; any host byte taken earlier is a fault.
    double reply_arrives = 0;
    Bytes image;
    // Faults are appended as text, and every test expects this to stay empty.
    std::string faults;

    void reply(uint8_t byte) {
        fake::peer_send({byte}, reply_delay_ticks);
        // Recording the arrival time lets take catch a host that does not wait for this reply.
        reply_arrives = fake::now_ticks() + reply_delay_ticks;
    }

    void take(uint8_t byte) {
        // The 1e-9 margin lets a byte sent exactly on the arrival tick pass despite floating-point
        // rounding.
        if (fake::now_ticks() + 1e-9 < reply_arrives) faults += "sent before the answer; ";
        // The first two bytes are the lead byte and the command code and carry no image data.
        if (++seen <= 2) {
            if (seen == 2 && command_reply) reply(*command_reply);
            return;
        }
        if (ended) {
            faults += "byte after the end of data; ";
            return;
        }
        // An escape code is the byte with its top bit flipped, so 0x13 travels as A5 93 and 0xA5
        // as A5 25. A5 80 marks the end of data.
        if (escape) {
            escape = false;
            if (byte == END_OF_DATA) {
                ended = true;
                if (end_reply) reply(*end_reply);
                return;
            }
            if (byte == 0x93) {
                byte = 0x13;
            } else if (byte == 0x25) {
                byte = 0xA5;
            } else {
                faults += "bad escape; ";
            }
        } else if (byte == LEAD_BYTE) {
            escape = true;
            return;
        }
        image.push_back(byte);
        // With a block of 0x80, replies follow image bytes 0x80, 0x100 and so on. The count is
        // taken over unescaped image bytes, not wire bytes.
        if (block != 0 && image.size() % block == 0 && block_reply) reply(*block_reply);
    }
};

// Produces repeatable pseudo-random bytes: the same size and seed always give the same image. The
// unsigned state wraps around, and bits 16 to 23 of it become each byte.
Bytes random_image(size_t size, unsigned seed) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        image[i] = static_cast<uint8_t>(seed >> 16);
    }
    return image;
}

// Replaces only the first @ with the path; text without one comes back unchanged.
std::string replace_name(std::string text, const std::string& path) {
    size_t at = text.find('@');
    if (at != std::string::npos) text.replace(at, 1, path);
    return text;
}

using TransferImage = RunTest;

// A fresh run with a target of 0x40000 bytes, the image written as a HEX file.
std::string prepare(RunContext& run, const std::string& file, const std::string& hex_text,
                    uint16_t buffer_size, bool one_wire) {
    start_fake_run(run);
    // The image buffer is allocated for this target size.
    run.target.available_size = 0x40000;
    run.target.buffer_size = buffer_size;
    EXPECT_TRUE(allocate_image(run.image, run.target.available_size));
    // On a one-wire line the fake echoes every host byte. Setting echo_count to 1 makes the link
    // treat the line as one-wire, which is how a one-wire connect leaves it.
    if (one_wire) {
        fake::peer_echo(true);
        run.link.echo_count = 1;
    }
    return write_fixture(file, hex_text);
}

TransferMode mode_of(int verify) {
    return verify ? TransferMode::verify : TransferMode::program;
}

// The file loaded, as the main sequence loads it, and sent.
Transfer send_file(RunContext& run, const std::string& path, TransferMode mode) {
    // highest receives the top address loaded; the transfer sends up to it and shows it as the
    // final progress value.
    uint32_t highest = 0;
    const HexLoad loaded = load_image_file(run.image, path, highest);
    EXPECT_EQ(loaded, HexLoad::ok) << path;
    // A failed load is reported by the EXPECT above and ends the case without touching the line.
    if (loaded != HexLoad::ok) return Transfer::failed;
    return transfer_image(run.link, run.target, run.image, highest, path, mode, run.console);
}

TEST_F(TransferImage, EscapesOnlyXonAndTheLeadByte) {
    // Only 0x13 and the lead byte 0xA5 are escaped; 0x93, 0x25, 0x80 and the rest go out raw.
    // Programming uses A5 04, verifying uses A5 07, and A5 80 closes the data in both modes on
    // either line type.
    const Bytes image = {0x13, 0xA5, 0x93, 0x25, 0x80, 0x11, 0xA9, 0xAA};
    const std::string data = "A5 93 A5 25 93 25 80 11 A9 AA";
    struct Case {
        TransferMode mode;
        bool one_wire;
        std::string wire;
        std::string console;
    };
    const Case cases[] = {
        {TransferMode::program, false, "A5 04 " + data + " A5 80",
         "Program @: 00000 - 00000" + BACK + "00007 successful\n"},
        {TransferMode::verify, false, "A5 07 " + data + " A5 80",
         "Verify @: 00000 - 00000" + BACK + "00007 successful\n"},
        {TransferMode::program, true, "A5 04 " + data + " A5 80",
         "Program @: 00000 - 00000" + BACK + "00007 successful\n"},
        {TransferMode::verify, true, "A5 07 " + data + " A5 80",
         "Verify @: 00000 - 00000" + BACK + "00007 successful\n"},
    };
    for (const auto& c : cases) {
        const bool verify = c.mode == TransferMode::verify;
        SCOPED_TRACE(::testing::Message() << "verify " << verify << " one-wire " << c.one_wire);
        std::string path = prepare(run, "escape.hex", hex_file_text(image), 0x100, c.one_wire);
        StreamPeer peer;
        if (verify) peer.command_reply = 0x00; // any reply but "not offered" is dropped
        fake::peer_model([&peer](uint8_t b) { peer.take(b); });
        EXPECT_EQ(send_file(run, path, c.mode), Transfer::done);
        EXPECT_EQ(fake::hex(fake::sent()), c.wire);
        // Eight bytes give a highest address of 7, which replaces the first 00000 after the
        // backspaces.
        EXPECT_EQ(fake::console(), replace_name(c.console, path));
        EXPECT_EQ(peer.faults, "");
    }
}

TEST_F(TransferImage, BlocksAndProgress) {
    struct Case {
        const char* what;
        size_t size;
        uint16_t buffer_size;
        int verify;
        bool one_wire;
        std::string progress; // after "Program name: 00000 - 00000"
    };
    // After each full block the count of bytes sent so far appears, and the last value is the
    // highest address. For example, 0x100 bytes in blocks of 0x80 show 00080, 00100 and then
    // 000FF. A partial last block gets no count of its own, and buffer size 0 means blocks of
    // 0x10000. When verifying, the counts still follow buffer_size although the peer sends no
    // block replies.
    const Case cases[] = {
        {"data ends with a full block", 0x100, 0x80, 0, false,
         BACK + "00080" + BACK + "00100" + BACK + "000FF"},
        {"the same when verifying", 0x100, 0x80, 1, false,
         BACK + "00080" + BACK + "00100" + BACK + "000FF"},
        {"data ends inside a block", 0x101, 0x80, 0, false,
         BACK + "00080" + BACK + "00100" + BACK + "00100"},
        {"buffer size 1", 3, 1, 0, false,
         BACK + "00001" + BACK + "00002" + BACK + "00003" + BACK + "00002"},
        {"buffer size 0 makes blocks of 65536 bytes", 0x10002, 0, 0, false,
         BACK + "10000" + BACK + "10001"},
        {"a block larger than the data", 0x20, 0x100, 0, false, BACK + "0001F"},
        {"one-wire line, full blocks", 0x100, 0x40, 0, true,
         BACK + "00040" + BACK + "00080" + BACK + "000C0" + BACK + "00100" + BACK + "000FF"},
        {"one-wire line, verifying", 0x100, 0x40, 1, true,
         BACK + "00040" + BACK + "00080" + BACK + "000C0" + BACK + "00100" + BACK + "000FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = random_image(c.size, 7);
        // Echoes of these must never pass for the target's answers.
        for (size_t i = 0x3F; i < image.size(); i += 0x40)
            image[i] = RPL_CONTINUE;
        // The last byte also equals the final reply, so on a one-wire line its echo arrives just
        // before the real result.
        image.back() = RPL_OK;
        std::string path =
            prepare(run, "blocks.hex", hex_file_text(image), c.buffer_size, c.one_wire);
        StreamPeer peer;
        // Only programming expects block replies; a verify stream gets just the end reply.
        if (!c.verify) peer.block = c.buffer_size == 0 ? 0x10000 : c.buffer_size;
        fake::peer_model([&peer](uint8_t b) { peer.take(b); });

        EXPECT_EQ(send_file(run, path, mode_of(c.verify)), Transfer::done);
        // The rebuilt image must match byte for byte, so escaping and block splitting lose
        // nothing.
        EXPECT_TRUE(peer.image == image) << "the target received other bytes";
        EXPECT_TRUE(peer.ended);
        EXPECT_EQ(peer.faults, "");
        std::string head = (c.verify ? "Verify " : "Program ") + path + ": 00000 - 00000";
        EXPECT_EQ(fake::console(), head + c.progress + " successful\n");
    }
}

TEST_F(TransferImage, FileWithoutDataSendsOneErasedByte) {
    struct Case {
        uint16_t buffer_size;
        std::string progress;
    };
    const Case cases[] = {
        {0x80, BACK + "00000"},
        {1, BACK + "00001" + BACK + "00000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer_size);
        // An end-of-file record alone loads no data, yet one 0xFF byte at address 0 is still sent.
        // With buffer size 1 that byte fills a block, so its count 00001 shows and the peer's
        // block reply must be awaited.
        std::string path = prepare(run, "empty.hex", ":00000001FF\n", c.buffer_size, false);
        StreamPeer peer;
        peer.block = c.buffer_size;
        fake::peer_model([&peer](uint8_t b) { peer.take(b); });
        EXPECT_EQ(send_file(run, path, TransferMode::program), Transfer::done);
        EXPECT_EQ(fake::hex(fake::sent()), "A5 04 FF A5 80");
        EXPECT_EQ(peer.faults, "");
        EXPECT_EQ(fake::console(),
                  "Program " + path + ": 00000 - 00000" + c.progress + " successful\n");
    }
}

TEST_F(TransferImage, AnswersThatEndThePass) {
    struct Case {
        const char* what;
        int verify;
        bool one_wire;
        std::optional<uint8_t> command_reply;
        std::optional<uint8_t> block_reply;
        std::optional<uint8_t> end_reply;
        Transfer result;
        size_t received; // image bytes the target got
        bool ended;
        std::string tail;  // console text after "... 00000 - 00000"
        double wait_ticks; // from the host's last byte to the end of the pass, in whole ticks
    };
    const std::string full = BACK + "00080" + BACK + "00100" + BACK + "000FF";
    // Each case withholds or changes one reply. A missing reply ends the pass after a 72-tick
    // wait, while a wrong or failing reply ends it after the 1-tick reply delay. The progress
    // already shown stays, followed by failed!, and a block's count shows even when its reply
    // never comes. The command reply is optional: a verify without it still succeeds.
    const Case cases[] = {
        {"no block acknowledgement",
         0,
         false,
         {},
         {},
         RPL_OK,
         Transfer::failed,
         0x80,
         false,
         BACK + "00080 failed!\n",
         72},
        {"a wrong block acknowledgement",
         0,
         false,
         {},
         RPL_OK,
         RPL_OK,
         Transfer::failed,
         0x80,
         false,
         BACK + "00080 failed!\n",
         1},
        {"no block acknowledgement on a one-wire line",
         0,
         true,
         {},
         {},
         RPL_OK,
         Transfer::failed,
         0x80,
         false,
         BACK + "00080 failed!\n",
         72},
        {"no result",
         0,
         false,
         {},
         RPL_CONTINUE,
         {},
         Transfer::failed,
         0x100,
         true,
         full + " failed!\n",
         72},
        {"a failing result",
         0,
         false,
         {},
         RPL_CONTINUE,
         RPL_FAIL,
         Transfer::failed,
         0x100,
         true,
         full + " failed!\n",
         1},
        {"verify failing",
         1,
         false,
         0x00,
         {},
         RPL_FAIL,
         Transfer::failed,
         0x100,
         true,
         full + " failed!\n",
         1},
        {"verify failing on a one-wire line",
         1,
         true,
         0x00,
         {},
         {},
         Transfer::failed,
         0x100,
         true,
         full + " failed!\n",
         72},
        {"verify without a reply to its command",
         1,
         false,
         {},
         {},
         RPL_OK,
         Transfer::done,
         0x100,
         true,
         full + " successful\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = random_image(0x100, 11);
        // These bytes end the two blocks and equal the expected replies, so on a one-wire line
        // their echoes arrive exactly where real replies are awaited.
        image[0x7F] = RPL_CONTINUE;
        image[0xFF] = RPL_OK;
        std::string path = prepare(run, "answers.hex", hex_file_text(image), 0x80, c.one_wire);
        StreamPeer peer;
        // Verifying gets no block replies.
        peer.block = c.verify ? 0 : 0x80;
        peer.command_reply = c.command_reply;
        peer.block_reply = c.block_reply;
        peer.end_reply = c.end_reply;
        // Time of the host's last byte, used to measure the final wait.
        double last_byte_tick = 0;
        fake::peer_model([&](uint8_t b) {
            last_byte_tick = fake::now_ticks();
            peer.take(b);
        });

        EXPECT_EQ(send_file(run, path, mode_of(c.verify)), c.result);
        // A count of 0x80 shows that the host stops after the unacknowledged block instead of
        // sending the second one.
        EXPECT_EQ(peer.image, Bytes(image.begin(), image.begin() + static_cast<long>(c.received)));
        EXPECT_EQ(peer.ended, c.ended);
        EXPECT_EQ(peer.faults, "");
        std::string head = (c.verify ? "Verify " : "Program ") + path + ": 00000 - 00000";
        EXPECT_EQ(fake::console(), head + c.tail);
        double waited = fake::now_ticks() - last_byte_tick;
        // A wait of n ticks ends n tick boundaries after it starts.
        EXPECT_GT(waited, c.wait_ticks - 1);
        EXPECT_LT(waited, c.wait_ticks + 0.5);
    }
}

TEST_F(TransferImage, VerifyNotOffered) {
    for (bool one_wire : {false, true}) {
        SCOPED_TRACE(one_wire);
        // When the target answers the verify command as unsupported, it gets nothing more: no data
        // and no end marker. The run still counts as done and prints a notice instead of progress.
        std::string path = prepare(run, "no_verify.hex", data_record(0, {1, 2, 3}), 0x80, one_wire);
        fake::peer_on({LEAD_BYTE, CMD_VERIFY}, {RPL_UNSUPPORTED}, 1);
        EXPECT_EQ(send_file(run, path, TransferMode::verify), Transfer::done);
        EXPECT_EQ(fake::hex(fake::sent()), "A5 07");
        EXPECT_EQ(fake::console(), "Verify not available\n");
    }
}

// The main sequence reads the file before the exchange: a file that does not
// load ends the run with nothing of it on the line, not even the command that
// a target without verify would refuse.
TEST_F(TransferImage, FilesThatDoNotLoadSendNothing) {
    struct Case {
        const char* what;
        std::optional<std::string> text; // none: the file is missing
        std::string console;             // after the device information
        const char* ending;              // nullptr: "Program-Error" or "Verify-Error"
    };
    // The bad record's last byte does not bring the record's byte sum to zero. In the too-large
    // file, the extended address record sets the upper address to 0x0004, which places its byte at
    // 0x40000, the first address past the target. That case prints its own message in place of the
    // Program-Error or Verify-Error line.
    const Case cases[] = {
        {"missing file", {}, "File @ open failed !\n", nullptr},
        {"bad record", std::string(":0400000001020304F3\n"), "File @: bad record in line 1 !\n",
         nullptr},
        {"no records", std::string("hello\n"), "File @: no records found !\n", nullptr},
        {"too large", hex_record(0x04, 0, {0x00, 0x04}) + data_record(0, {1}), "",
         "Hex-file to large for target!\n"},
    };
    for (const auto& c : cases) {
        for (int verify : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", verify " << verify);
            const std::string path = write_fixture("unloadable.hex", c.text.value_or(""));
            // Writing and then removing the file leaves a path that does not exist.
            if (!c.text) std::filesystem::remove(path);
            // Runs the whole main sequence from a /P or /V command line against an emulated target
            // that does not offer verify.
            start_fake_run(run, {"flashwire", (verify ? "/V" : "/P") + path});
            TargetSettings without_verify;
            without_verify.verify_offered = false;
            EmulatedTarget target;
            target_reset(target, without_verify);
            fake::peer_model([&](uint8_t byte) { answer_as(target, byte); });

            EXPECT_EQ(finish_run(run, run_main_sequence(run)), ExitCode::failed);
            const std::string ending = c.ending != nullptr ? c.ending
                                       : verify            ? "Verify-Error\n"
                                                           : "Program-Error\n";
            const std::string console = fake::console();
            // Everything up to the device information's last line is skipped; what follows must be
            // only the file message and the ending.
            const size_t sizes = console.find("Size available: ");
            ASSERT_NE(sizes, std::string::npos) << console;
            EXPECT_EQ(console.substr(console.find('\n', sizes) + 1),
                      replace_name(c.console, path) + ending);
            // rfind at position 0 tests for a prefix: no served request may begin with program or
            // verify.
            for (const std::string& served : target.log) {
                EXPECT_NE(served.rfind("program", 0), 0u) << served;
                EXPECT_NE(served.rfind("verify", 0), 0u) << served;
            }
            // target_exited must hold even on this failing path.
            EXPECT_TRUE(target_exited(target));
        }
    }
}

} // namespace
