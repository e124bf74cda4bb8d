// The bench itself, driven by a small host of our own over the pty: it must
// be able to fail. A bench that never counted an overrun, or a bootloader that
// confirmed every verify and every CRC, would let the flashwire runs pass
// whatever flashwire did.
#include "bench_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

constexpr uint8_t LEAD = 0xA5;
constexpr int CONTINUE = 0xA9;
constexpr int OK = 0xAA;
constexpr int FAIL = 0xAB;
constexpr int ANSWER_MS = 300;
constexpr int BLOCK_MS = 4000;

bool connect(Port& port) {
    for (int pass = 0; pass < 200; ++pass) {
        send_bytes(port, {'T', 'o', 'v', 'u', 0xFF});
        if (receive(port, 10) == 0xA6) {
            send_bytes(port, {LEAD, LEAD});
            while (receive(port, ANSWER_MS) >= 0) {
            }
            return true;
        }
    }
    return false;
}

int crc_check(Port& port, uint16_t change = 0) {
    send_bytes(port, {LEAD, 0x06});
    if (receive(port, ANSWER_MS) == 0xA7) return -1;
    uint16_t crc = port.crc ^ change;
    send_bytes(port, {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)});
    return receive(port, ANSWER_MS);
}

std::vector<uint8_t> with_end(std::vector<uint8_t> stream) {
    stream.push_back(LEAD);
    stream.push_back(0x80);
    return stream;
}

// The host's side of a program stream that waits for each block's answer.
int program(Port& port, const std::vector<uint8_t>& image, uint32_t block) {
    send_bytes(port, {LEAD, 0x04});
    for (size_t at = 0; at < image.size(); at += block) {
        size_t end = std::min(image.size(), at + block);
        send_bytes(port, escape_stream({image.begin() + static_cast<long>(at),
                                        image.begin() + static_cast<long>(end)}));
        if (end - at == block && receive(port, BLOCK_MS) != CONTINUE) return -1;
    }
    send_bytes(port, {LEAD, 0x80});
    return receive(port, BLOCK_MS);
}

int verify(Port& port, const std::vector<uint8_t>& image) {
    send_bytes(port, {LEAD, 0x07});
    receive(port, ANSWER_MS);
    send_bytes(port, with_end(escape_stream(image)));
    return receive(port, BLOCK_MS);
}

struct Probe {
    const char* name;
    int (*exchange)(Port& port, const std::vector<uint8_t>& image);
    int answer;
};

void PrintTo(const Probe& probe, std::ostream* out) {
    *out << probe.name;
}

// 1500 bytes: one whole 1024-byte block and a part of the next.
const Probe PROBES[] = {
    {"program_and_verify",
     [](Port& p, const auto& img) { return program(p, img, 1024) == OK ? verify(p, img) : -2; },
     OK},
    {"verify_of_one_changed_byte",
     [](Port& p, const auto& img) {
         auto changed = img;
         changed[1400] ^= 0x01;
         return program(p, img, 1024) == OK ? verify(p, changed) : -2;
     },
     FAIL},
    {"crc_check_matching", [](Port& p, const auto&) { return crc_check(p); }, OK},
    {"crc_check_with_one_bit_changed", [](Port& p, const auto&) { return crc_check(p, 0x0100); },
     FAIL},
    {"program_stream_with_a_bad_escape",
     [](Port& p, const auto& img) {
         auto stream = escape_stream({img.begin(), img.begin() + 100});
         stream.push_back(LEAD);
         stream.push_back(0x11);
         send_bytes(p, {LEAD, 0x04});
         send_bytes(p, with_end(stream));
         return receive(p, BLOCK_MS);
     },
     FAIL},
};

class AnswerProbe : public testing::TestWithParam<Probe> {};

TEST_P(AnswerProbe, TargetAnswers) {
    const Probe& probe = GetParam();
    std::string dir = test_dir(std::string("probe-") + probe.name);
    Bench bench;
    ASSERT_TRUE(start_bench(bench, ATMEGA328P, 115200, dir)) << bench.process.seen;
    Port port;
    ASSERT_TRUE(open_port(port, bench.pty, 115200));
    ASSERT_TRUE(connect(port));
    crc_check(port); // the first check covers bytes sent before the receiver was on
    EXPECT_EQ(probe.exchange(port, random_image(1500, 7)), probe.answer);
    close_port(port);
    Ended ended = wait_for(bench.process, 10000, true);
    EXPECT_EQ(report_count(report_fields(ended.text), "overruns"), 0u) << ended.text;
}

INSTANTIATE_TEST_SUITE_P(Bench, AnswerProbe, testing::ValuesIn(PROBES),
                         [](const auto& info) { return std::string(info.param.name); });

// Eight blocks sent without waiting for the answers: on a board the bytes that
// arrive while the bootloader writes its pages are lost.
TEST(BenchFaults, HostThatDoesNotWaitForBlocksOverrunsTheReceiver) {
    std::string dir = test_dir("probe-flood");
    Bench bench;
    ASSERT_TRUE(start_bench(bench, ATMEGA328P, 115200, dir)) << bench.process.seen;
    Port port;
    ASSERT_TRUE(open_port(port, bench.pty, 115200));
    ASSERT_TRUE(connect(port));
    std::vector<uint8_t> image = random_image(8 * 1024, 3);
    send_bytes(port, {LEAD, 0x04});
    send_bytes(port, with_end(escape_stream(image)));
    receive(port, BLOCK_MS);
    close_port(port);

    Ended ended = wait_for(bench.process, 10000, true);
    auto fields = report_fields(ended.text);
    EXPECT_GT(report_count(fields, "overruns"), 0u) << ended.text;
    std::vector<uint8_t> flash = read_file(bench.dump);
    EXPECT_FALSE(std::equal(image.begin(), image.end(), flash.begin()));
}

// The chip needs about 4 ms for each page erase and each page write, and the
// bench imposes that time, so a block's answer comes only once its eight
// pages are written; simavr alone answers within a couple of milliseconds.
TEST(BenchTiming, BlockAnswerWaitsForThePageWrites) {
    std::string dir = test_dir("probe-page-time");
    Bench bench;
    ASSERT_TRUE(start_bench(bench, ATMEGA328P, 115200, dir)) << bench.process.seen;
    Port port;
    ASSERT_TRUE(open_port(port, bench.pty, 115200));
    ASSERT_TRUE(connect(port));
    send_bytes(port, {LEAD, 0x04});
    send_bytes(port, escape_stream(random_image(1024, 5)));
    // send_bytes returns when the last byte is due on the wire.
    auto sent = std::chrono::steady_clock::now();
    int answer = receive(port, BLOCK_MS);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    close_port(port);
    Ended ended = wait_for(bench.process, 10000, true);

    EXPECT_EQ(answer, CONTINUE);
    EXPECT_EQ(report_count(report_fields(ended.text), "page-writes"), 8u) << ended.text;
    // 8 x 8 ms, less what a simulation that had fallen behind may catch up.
    EXPECT_GT(waited, 0.040);
}

// A pty has no line rate; the bench compares the host's setting with the
// firmware's, as a real receiver would by reading garbage.
TEST(BenchFaults, HostAtAnotherLineRateIsNotUnderstood) {
    std::string dir = test_dir("probe-line-rate");
    Bench bench;
    ASSERT_TRUE(start_bench(bench, ATMEGA328P, 115200, dir)) << bench.process.seen;
    Port port;
    ASSERT_TRUE(open_port(port, bench.pty, 57600));
    bool connected = false;
    for (int pass = 0; pass < 20 && !connected; ++pass) {
        send_bytes(port, {'T', 'o', 'v', 'u', 0xFF});
        connected = receive(port, 20) == 0xA6;
    }
    EXPECT_FALSE(connected);
    close_port(port);

    Ended ended = wait_for(bench.process, 10000, true);
    auto fields = report_fields(ended.text);
    EXPECT_GT(report_count(fields, "framing-errors"), 0u) << ended.text;
    EXPECT_EQ(fields["host-baud"], "57600");
}

} // namespace
