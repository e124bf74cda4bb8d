// What the line discipline costs and how long it holds on, counted at the
// port in virtual time: looks at the receiver a byte time apart, one wake-up
// per block on a one-wire line rather than one per echo, and the bound on a
// device that takes no more data.
#include "link/line.h"
#include "link/serial_link.h"
#include "platform/clock.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct PortCalls {
    int reads = 0;
    int waits = 0; // wait_readable
    int writes = 0;
    int discards = 0;
};

enum class Device {
    working,
    takes_nothing, // a dead adapter: no byte is taken
    never_drains,  // bytes are taken but never leave
};

// The fake platform's port with every call that does work counted.
class CountingPort final : public Port {
  public:
    CountingPort(PortCalls& calls_in, Device device_in = Device::working)
        : inner(fake::make_quiet_port()), calls(calls_in), device(device_in) {}

    const std::string& name() const override { return inner->name(); }
    uint32_t configure(uint32_t line_rate) override { return inner->configure(line_rate); }
    long write(const uint8_t* bytes, size_t count) override {
        ++calls.writes;
        return device == Device::takes_nothing ? 0 : inner->write(bytes, count);
    }
    long read(uint8_t* buffer, size_t size) override {
        ++calls.reads;
        return inner->read(buffer, size);
    }
    PortWait wait_readable(int64_t deadline_ns) override {
        ++calls.waits;
        return inner->wait_readable(deadline_ns);
    }
    PortWait wait_writable(int64_t deadline_ns) override {
        if (device != Device::takes_nothing) return inner->wait_writable(deadline_ns);
        sleep_until_ns(deadline_ns);
        return PortWait::deadline;
    }
    long queued_output() override {
        return device == Device::never_drains ? 64 : inner->queued_output();
    }
    void discard_output() override { ++calls.discards; }
    bool set_modem_lines(bool, bool) override { return false; }
    void close(bool lost) override { inner->close(lost); }
    std::string failure() const override { return "stuck"; }

  private:
    std::unique_ptr<Port> inner;
    PortCalls& calls;
    Device device;
};

double now_s() {
    return static_cast<double>(monotonic_ns()) / 1e9;
}

TEST(LineWork, LooksThatFindNothingAreAByteTimeApart) {
    for (uint32_t rate : {2400u, 115200u}) {
        SCOPED_TRACE(rate);
        fake::reset();
        PortCalls calls;
        Line line(std::make_unique<CountingPort>(calls));
        ASSERT_TRUE(line.configure(rate).ok());
        // A host that looks eight times a byte time, for 100 byte times.
        const double byte_ticks = 10.0 / rate * TICKS_PER_SECOND;
        for (int i = 0; i < 800; ++i) {
            fake::advance_ticks(byte_ticks / 8);
            EXPECT_FALSE(line.has_byte());
        }
        // Each look once a byte time has passed since the last: the one due
        // may fall a step late.
        EXPECT_GE(calls.reads, 800 / 9);
        EXPECT_LE(calls.reads, 800 / 8 + 1);
        // An answer is still seen within a byte time.
        fake::peer_send({0xA6});
        int looks = 0;
        while (!line.has_byte() && looks < 100) {
            fake::advance_ticks(byte_ticks / 8);
            ++looks;
        }
        EXPECT_LE(looks, 9);
        EXPECT_EQ(line.read(), 0xA6);
    }
}

// Blocks of 128 bytes, each acknowledged, on a line that echoes every byte:
// the host hands a block over well ahead of the wire and then waits for the
// acknowledgement, while the echoes of the block still come in.
TEST(LineWork, OneWireEchoesOfABlockDoNotWakeTheHostOneByOne) {
    for (uint32_t baud : {9600u, 115200u}) {
        SCOPED_TRACE(baud);
        fake::reset();
        PortCalls calls;
        SerialLink link;
        LinkOptions options;
        options.baud_rate = baud;
        ASSERT_TRUE(open_link(link, options, PortOpen(std::make_unique<CountingPort>(calls))).ok());
        fake::peer_echo(true);
        link.echo_count = 1;
        // The handshake's first wait: from here on the lead is a talking one.
        EXPECT_EQ(receive_byte(link, 1), -1);

        constexpr int BLOCKS = 4;
        constexpr int BLOCK_SIZE = 128;
        fake::peer_on({0x55, 0x55, 0x55, 0x55}, {0xA9}, 0, true);
        int waits = 0;
        for (int block = 0; block < BLOCKS; ++block) {
            restart_echo_count(link);
            for (int i = 0; i < BLOCK_SIZE - 4; ++i)
                send_byte(link, static_cast<uint8_t>(i));
            for (int i = 0; i < 4; ++i)
                send_byte(link, 0x55);
            const int waits_before = calls.waits;
            EXPECT_EQ(receive_byte(link, 72), 0xA9);
            waits += calls.waits - waits_before;
        }
        // Without the sleep past the block's own line time it would be one
        // wake-up per echo.
        EXPECT_LE(waits, 3 * BLOCKS);
        EXPECT_EQ(fake::received_count(), BLOCKS * (BLOCK_SIZE + 1));
        close_link(link);
    }
}

// A device that stops taking data is given up two seconds after the line
// time of what it was given: written bytes end the run, the closing wait
// drops them.
TEST(LineWork, ADeviceThatTakesNoMoreIsGivenUpAfterTwoSeconds) {
    constexpr int BYTES = 10;
    const double line_s = BYTES * 10.0 / 115200;
    for (Device device : {Device::takes_nothing, Device::never_drains}) {
        const bool closing = device == Device::never_drains;
        SCOPED_TRACE(closing ? "closing" : "writing");
        fake::reset();
        PortCalls calls;
        Line line(std::make_unique<CountingPort>(calls, device));
        ASSERT_TRUE(line.configure(115200).ok());
        const double start = now_s();
        for (int i = 0; i < BYTES; ++i)
            line.write(0x55);
        std::string lost;
        if (closing) {
            line.close();
            EXPECT_EQ(calls.discards, 1);
        } else {
            try {
                line.flush();
            } catch (const LineLost& error) {
                lost = error.message;
            }
            EXPECT_EQ(lost, "Lost connection to /dev/fake: the device takes no more data");
        }
        EXPECT_GE(now_s() - start, 2.0);
        EXPECT_LE(now_s() - start, 2.0 + line_s + 0.01);
    }
}

} // namespace
