/*
 * Programs and verifies a random image that fills 0x40000 bytes of flash, end to end: objcopy
 * makes the HEX file, the host runs with /P and /V, and Bootloader models the target byte by byte
 * through peer_model. Bootloader is a state machine over Mode that keeps a running CRC of every
 * byte it takes, writes or compares flash in the stream mode, and collects protocol faults as
 * text. Expected rebuilds the wire as the protocol frames it, with the same running CRC, so each
 * crc_check carries the register over everything sent before it. The test then checks the wire,
 * the flash contents, the console text and an elapsed time bounded by the line rate.
 */
#include "protocol/protocol.h"
#include "support/crc16_oracle.h"
#include "support/fake_platform.h"
#include "support/run_fixture.h"
#include "support/hex_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <string>

namespace {

using WholeRun = RunTest;

using fake::Bytes;

using support::crc16_arc;

// A bootloader with 0x40000 bytes of flash at the far end of the line: it wakes
// on "Tovu", answers the four information requests, checks the CRC of every
// byte it received, programs and verifies its flash, and notes anything the
// host sends out of turn.
struct Bootloader {
    // Asleep until the wake bytes arrive. Command reads lead and command pairs, crc_bytes swallows
    // the two CRC bytes, and stream takes escaped data until A5 END_OF_DATA.
    enum class Mode { asleep, command, crc_bytes, stream };
    Mode mode = Mode::asleep;
    Bytes flash = Bytes(0x40000, 0xFF);
    // One RPL_CONTINUE per 0x100 programmed bytes, which matches the buffer size of 256 that the
    // target reports.
    uint32_t block = 0x100;
    // Covers every received byte since the start, including the wake bytes and command pairs, just
    // as Expected does.
    uint16_t crc = 0;
    Bytes recent;
    // Set after a LEAD_BYTE in command mode, so the next byte is read as a command.
    bool lead = false;
    // Stays false until the first lead byte, so leftover init-pass bytes before it are not faults.
    bool woken = false;
    int crc_left = 0;
    bool verifying = false;
    bool escape = false;
    bool verify_ok = true;
    // Position in flash, reset to 0 at the start of each program or verify stream.
    uint32_t at = 0;
    bool exited = false;
    std::string faults;

    void reply(const Bytes& bytes) { fake::peer_send(bytes); }

    // The length byte counts the data plus one. For example, version {01, 05} goes out with length
    // 3.
    void value(const Bytes& data) {
        Bytes answer = {RPL_VALUE, static_cast<uint8_t>(data.size() + 1)};
        for (uint8_t b : data)
            answer.push_back(b);
        answer.push_back(RPL_OK);
        reply(answer);
    }

    // The CRC is updated before the mode is looked at, so the two CRC bytes themselves are
    // included; with CRC-16/ARC this brings a matching register to 0.
    void take(uint8_t byte) {
        crc = crc16_arc(crc, byte);
        if (exited) faults += "byte after the exit command; ";
        switch (mode) {
        case Mode::asleep:
            recent.push_back(byte);
            // Only the five bytes T, o, v, u, FF in a row wake the target.
            if (recent.size() >= 5 &&
                Bytes(recent.end() - 5, recent.end()) == Bytes{'T', 'o', 'v', 'u', 0xFF}) {
                reply({RPL_CONNECTED});
                mode = Mode::command;
            }
            return;
        case Mode::crc_bytes:
            if (--crc_left == 0) {
                // Its own CRC taken in as well leaves the register at 0 when both agree.
                reply({crc == 0 ? RPL_OK : RPL_FAIL});
                mode = Mode::command;
            }
            return;
        case Mode::stream:
            stream_byte(byte);
            return;
        case Mode::command:
            break;
        }
        if (!lead) {
            if (byte == LEAD_BYTE) {
                lead = true;
                woken = true;
            } else if (woken) {
                faults += "stray byte; "; // the rest of an init pass may come before
            }
            return;
        }
        lead = false;
        switch (byte) {
        // A5 A5 is the connect request and is answered RPL_OK.
        case LEAD_BYTE:
            reply({RPL_OK});
            break;
        case CMD_GET_VERSION:
            value({0x01, 0x05});
            break;
        case CMD_GET_SIGNATURE:
            value({0x1E, 0x95, 0x0F});
            break;
        case CMD_GET_BUFFER_SIZE:
            value({0x01, 0x00});
            break;
        case CMD_GET_AVAILABLE_SIZE:
            value({0x04, 0x00, 0x00});
            break;
        case CMD_CRC_CHECK:
            mode = Mode::crc_bytes;
            crc_left = 2;
            break;
        case CMD_PROGRAM:
        case CMD_VERIFY:
            mode = Mode::stream;
            verifying = byte == CMD_VERIFY;
            at = 0;
            break;
        // A lone END_OF_DATA in command mode is accepted silently, because the closing sequence
        // starts with it.
        case END_OF_DATA:
            break;
        case CMD_EXIT:
            exited = true;
            break;
        default:
            faults += "unknown command; ";
        }
    }

    // An escaped byte is restored by subtracting 0x80 modulo 256. The host sends 0xA5 as 0x25, and
    // 0x25 - 0x80 wraps back to 0xA5; 0x13 sent as 0x93 comes back as 0x13.
    void stream_byte(uint8_t byte) {
        if (escape) {
            escape = false;
            if (byte == END_OF_DATA) {
                mode = Mode::command;
                reply({verifying && !verify_ok ? RPL_FAIL : RPL_OK});
                return;
            }
            byte = static_cast<uint8_t>(byte - 0x80);
        } else if (byte == LEAD_BYTE) {
            escape = true;
            return;
        }
        if (at >= flash.size()) {
            faults += "data beyond the flash; ";
            return;
        }
        if (verifying) {
            if (flash[at] != byte) verify_ok = false;
        } else {
            flash[at] = byte;
        }
        ++at;
        // RPL_CONTINUE is sent only while programming. Verify data is compared without pauses, and
        // the result is reported only at END_OF_DATA.
        if (!verifying && at % block == 0) reply({RPL_CONTINUE});
    }
};

// The host's side as the protocol defines it, to compare the wire against.
struct Expected {
    Bytes wire;
    uint16_t crc = 0;

    void add(const Bytes& bytes) {
        for (uint8_t b : bytes) {
            wire.push_back(b);
            crc = crc16_arc(crc, b);
        }
    }
    // The value is the register after the lead and command bytes of this check, sent low byte
    // first, so the target's register ends at 0 when both sides agree.
    void crc_check() {
        add({LEAD_BYTE, CMD_CRC_CHECK});
        uint16_t value = crc;
        add({static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
    }
    void stream(uint8_t command, const Bytes& image) {
        add({LEAD_BYTE, command});
        for (uint8_t b : image) {
            // Only 0x13 and 0xA5 are escaped, by XOR with 0x80. Every other byte goes out as it
            // is.
            if (b == 0x13 || b == 0xA5) {
                add({LEAD_BYTE, static_cast<uint8_t>(b ^ 0x80)});
            } else {
                add({b});
            }
        }
        add({LEAD_BYTE, END_OF_DATA});
    }
};

// Returns an empty string when both wires are equal in content and length. Otherwise it reports
// the index of the first mismatch, or where the shorter wire ends.
std::string first_difference(const Bytes& actual, const Bytes& expected) {
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        ++i;
    if (i == actual.size() && i == expected.size()) return "";
    return "wire differs at byte " + std::to_string(i) + " of " + std::to_string(actual.size()) +
           " (expected " + std::to_string(expected.size()) + ")";
}

// A complete run that programs and verifies an objcopy-made image filling the
// whole flash.
TEST_F(WholeRun, ProgramsAndVerifiesAFullFlash) {
    Bytes image(0x40000);
    // The fixed seed makes the image, and so the expected wire, the same on every run.
    std::mt19937 random(2024);
    for (auto& b : image)
        b = static_cast<uint8_t>(random());
    const std::string binary = scratch_path("whole_run.bin");
    const std::string hex = scratch_path("whole_run.hex");
    std::ofstream(binary, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<long>(image.size()));
    const std::string command = "objcopy -I binary -O ihex " + binary + " " + hex;
    // Needs objcopy on the PATH: a nonzero status stops the test here.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    start_fake_run(run, {"flashwire", "/P" + hex, "/V" + hex});
    Bootloader target;
    fake::peer_model([&target](uint8_t b) { target.take(b); });
    EXPECT_EQ(finish_run(run, run_main_sequence(run)), ExitCode::complete);

    Expected host;
    host.add({'T', 'o', 'v', 'u', 0xFF, 'T'}); // the answer is heard after the next byte
    host.add({LEAD_BYTE, LEAD_BYTE});
    host.crc_check();
    host.add({LEAD_BYTE, CMD_GET_VERSION, LEAD_BYTE, CMD_GET_SIGNATURE, LEAD_BYTE,
              CMD_GET_BUFFER_SIZE, LEAD_BYTE, CMD_GET_AVAILABLE_SIZE});
    host.crc_check();
    // The timed part is the program stream, the verify stream and the last check, which is what
    // the elapsed time on the console should cover.
    const size_t timed_from = host.wire.size();
    host.stream(CMD_PROGRAM, image);
    host.stream(CMD_VERIFY, image);
    host.crc_check();
    const size_t timed_bytes = host.wire.size() - timed_from;
    // The closing sequence is END_OF_DATA, the connect pair, and the exit command.
    host.add({LEAD_BYTE, END_OF_DATA, LEAD_BYTE, LEAD_BYTE, LEAD_BYTE, CMD_EXIT});
    EXPECT_EQ(first_difference(fake::sent(), host.wire), "");

    EXPECT_TRUE(target.flash == image) << "the flash holds other bytes";
    EXPECT_TRUE(target.verify_ok);
    EXPECT_TRUE(target.exited);
    EXPECT_EQ(target.faults, "");

    std::string progress;
    // Each completed 0x100 block prints its count in five hex digits after five backspaces, from
    // 00100 up to 40000. The final "3FFFF" is the last address.
    for (uint32_t count = 0x100; count <= 0x40000; count += 0x100) {
        char text[16];
        std::snprintf(text, sizeof text, "\b\b\b\b\b%05X", count);
        progress += text;
    }
    progress += "\b\b\b\b\b3FFFF";
    const std::string expected_head = "COM 1 at 115200 Baud:  \bConnected\n"
                                      "Bootloader V1.5\n"
                                      "Target: 1E950F /nonexistent/dir/flashwDEF\n"
                                      "Buffer: 256 Byte\n"
                                      "Size available: 262144 Byte\n"
                                      "Program " +
                                      hex + ": 00000 - 00000" + progress + " successful\n" +
                                      "Verify " + hex + ": 00000 - 00000" + progress +
                                      " successful\n" + "CRC: o.k.\n";
    const std::string console = fake::console();
    ASSERT_EQ(console.substr(0, expected_head.size()), expected_head);
    std::smatch elapsed;
    const std::string tail = console.substr(expected_head.size());
    ASSERT_TRUE(std::regex_match(tail, elapsed,
                                 std::regex("Elapsed time: ([0-9]+\\.[0-9]{2}) seconds\n\n")))
        << tail;
    // The transfers and the last check take at least their bytes' time on the
    // line, and little more with a target that answers at once.
    double line_seconds = static_cast<double>(timed_bytes) * 10 / 115200;
    double seconds = std::stod(elapsed[1]);
    // Allows 0.06 seconds below the line time, since the printed time has two decimals and the
    // start and end are sampled on ticks.
    EXPECT_GE(seconds, line_seconds - 0.06);
    EXPECT_LE(seconds, line_seconds + 1.0);
}

} // namespace
