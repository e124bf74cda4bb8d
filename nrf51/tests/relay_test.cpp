// uart-relay on its own, between two ptys of the test: a relay that passed
// bytes at once, lost the echo or flipped the wrong byte would let the QEMU
// tests pass without showing what they claim.
#include "qemu_board.h"

#include "support/pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace nrf51 {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads count bytes within the bound; fewer when they do not come.
Bytes read_bytes_from(int fd, size_t count, double seconds) {
    Bytes bytes;
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (bytes.size() < count) {
        // The time left is recomputed on each pass, so the bound covers the whole call and not
        // each read. A zero or negative remainder stops the loop before poll, since a negative
        // poll timeout would wait forever.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        uint8_t buffer[4096];
        // Asking for no more than the bytes still missing keeps the result at count or fewer, and
        // leaves any later bytes for the next read of fd.
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
        // End of file or an error ends the read with what has arrived so far.
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

// The relay between the test's "target" (a pty whose master the test holds)
// and the test's "host" (the relay's own pty).
struct RelayUnderTest {
    fs::path dir;
    // target is declared after target_pty, so the pty's master is already set when target is
    // initialised; members initialise in declaration order.
    support::PtyPair target_pty{{.raw = true}};
    int target = target_pty.master;
    // Stays -1 when the pty, the relay or its first line fails, which is why each test asserts on
    // it first.
    int host = -1;
    support::Child relay;

    RelayUnderTest(const std::string& name, std::vector<std::string> options,
                   speed_t host_speed = B115200)
        : dir(test_dir(name)) {
        if (!target_pty.ok()) return;
        std::vector<std::string> argv{NRF51_RELAY_BIN, "--device", target_pty.name};
        argv.insert(argv.end(), options.begin(), options.end());
        relay = support::spawn(argv, dir, dir / "relay.txt");
        // The relay's first output line names its own pty. Waiting for the newline makes sure the
        // whole line is there before it is cut.
        if (!support::wait_for_text(dir / "relay.txt", "\n", 5)) return;
        std::string first = support::read_file(dir / "relay.txt");
        // The name runs from character 5 up to the newline. host_speed can differ from the relay's
        // --baud, which gives a host on the wrong rate.
        host = support::open_raw(first.substr(5, first.find('\n') - 5), O_CLOEXEC,
                                 {.speed = host_speed, .local = false, .flush = false});
    }
    ~RelayUnderTest() {
        if (host >= 0) close(host);
    }
    std::string report() {
        // SIGTERM and a bounded wait let the relay finish its report in relay.txt before the file
        // is read.
        kill(relay.pid, SIGTERM);
        support::wait_for(relay, 5);
        return support::read_file(dir / "relay.txt");
    }
};

Bytes counting_bytes(size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

TEST(UartRelay, GivesEveryByteTenBitTimesEachWay) {
    // The host opens at 38400 to match --baud 38400, so no byte should count as a wrong-line byte.
    RelayUnderTest relay("relay_pacing", {"--baud", "38400"}, B38400);
    ASSERT_GE(relay.host, 0);
    // 384 bytes are 100 ms of line time at 38400 bit/s.
    const Bytes bytes = counting_bytes(384);
    struct Way {
        int from;
        int to;
    };
    // The same bytes go host to target, then target to host.
    for (Way way : {Way{relay.host, relay.target}, Way{relay.target, relay.host}}) {
        auto start = Clock::now();
        ASSERT_EQ(write(way.from, bytes.data(), bytes.size()), 384);
        Bytes received = read_bytes_from(way.to, bytes.size(), 5);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(received, bytes);
        // 384 bytes times 10 bits is 3840 bits, and at 38400 bit/s that takes 0.1 s. The 1 ms
        // margin allows for clock rounding.
        EXPECT_GE(seconds, 0.099);
        EXPECT_LT(seconds, 1.0); // a loaded machine may add some
    }
    std::string report = relay.report();
    EXPECT_NE(report.find("host-baud: 38400\n"), std::string::npos) << report;
    EXPECT_NE(report.find("wrong-line-bytes: 0\n"), std::string::npos) << report;
}

TEST(UartRelay, OneWireHandsTheHostItsOwnBytesAndTheTargetThemToo) {
    RelayUnderTest relay("relay_one_wire", {"--one-wire"});
    ASSERT_GE(relay.host, 0);
    const Bytes bytes = counting_bytes(64);
    ASSERT_EQ(write(relay.host, bytes.data(), bytes.size()), 64);
    // In one-wire mode the host reads its own 64 bytes back, and the target gets the same 64.
    EXPECT_EQ(read_bytes_from(relay.host, bytes.size(), 5), bytes);
    EXPECT_EQ(read_bytes_from(relay.target, bytes.size(), 5), bytes);
    std::string report = relay.report();
    EXPECT_NE(report.find("echoed-bytes: 64\n"), std::string::npos) << report;
}

TEST(UartRelay, FlipsOneByteCountedFromTheTargetsFirstByte) {
    RelayUnderTest relay("relay_flip", {"--flip-byte", "3"});
    ASSERT_GE(relay.host, 0);
    // Before the target has said anything, nothing counts.
    const Bytes wake_up = counting_bytes(8);
    // Index 3 is among these eight bytes, yet it must pass unflipped, because the count has not
    // started.
    ASSERT_EQ(write(relay.host, wake_up.data(), wake_up.size()), 8);
    EXPECT_EQ(read_bytes_from(relay.target, wake_up.size(), 5), wake_up);
    const uint8_t answer = 0xA6;
    // The target's first byte starts the count of host bytes.
    ASSERT_EQ(write(relay.target, &answer, 1), 1);
    ASSERT_EQ(read_bytes_from(relay.host, 1, 5), Bytes{answer});

    const Bytes bytes = counting_bytes(8);
    ASSERT_EQ(write(relay.host, bytes.data(), bytes.size()), 8);
    Bytes expected = bytes;
    // Byte 3 of the counting bytes is 0x03, and flipping bit 0 gives 0x02, the two values the
    // report line names.
    expected[3] ^= 0x01;
    EXPECT_EQ(read_bytes_from(relay.target, bytes.size(), 5), expected);
    std::string report = relay.report();
    EXPECT_NE(report.find("flipped: host byte 3: 03 -> 02\n"), std::string::npos) << report;
}

TEST(UartRelay, CountsTheBytesOfAHostAtAnotherRate) {
    // A host at 38400 against a relay at 115200: all 16 bytes still reach the target, and each one
    // is counted as a wrong-line byte.
    RelayUnderTest relay("relay_wrong_rate", {"--baud", "115200"}, B38400);
    ASSERT_GE(relay.host, 0);
    const Bytes bytes = counting_bytes(16);
    ASSERT_EQ(write(relay.host, bytes.data(), bytes.size()), 16);
    // Only the count is compared; the contents are not checked at the mismatched rate.
    EXPECT_EQ(read_bytes_from(relay.target, bytes.size(), 5).size(), bytes.size());
    std::string report = relay.report();
    EXPECT_NE(report.find("wrong-line-bytes: 16\n"), std::string::npos) << report;
}

} // namespace
} // namespace nrf51
