#include "link/wire_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr int64_t TICK_NS = 10'000'000'000 / 182;
constexpr int64_t GATHER_LIMIT = 64;

// The line as the device really sends it, kept apart from the clock under
// test: written bytes go out back to back at the nominal rate.
struct Line {
    int64_t byte_ns;
    int64_t free_at_ns = 0;
    int64_t gathered = 0;

    void write(int64_t now) {
        free_at_ns = std::max(free_at_ns, now) + gathered * byte_ns;
        gathered = 0;
    }
    int64_t ahead(int64_t now) const {
        return std::max<int64_t>(free_at_ns - now, 0) + gathered * byte_ns;
    }
};

struct Case {
    uint32_t rate;
    int bytes;
    int64_t oversleep_ns; // how late a sleeper wakes
    int64_t budget_ns = TICK_NS;
};

// A sender that does what send_byte does on the real platform: waits while
// the transmitter is not ready (writing what is gathered first), hands the
// byte over, writes every 64 bytes.
TEST(WireClock, HandsOverNoMoreThanTheBudgetAheadOfTheLineAndKeepsItBusy) {
    const Case cases[] = {
        {115200, 5000, 0},
        {115200, 5000, 150'000},
        {300, 60, 0},
        {300, 60, 5'000'000},
        {2, 3, 1'000'000},
        {9600, 700, 80'000},
        // A stall of the sender shorter than half the budget leaves the line busy.
        {115200, 20000, 60'000'000, 3 * TICK_NS},
        {9600, 2000, 60'000'000, 3 * TICK_NS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " bit/s, oversleep " << c.oversleep_ns
                                        << ", budget " << c.budget_ns);
        WireClock clock = wire_clock_start(c.rate, c.budget_ns);
        Line line{clock.byte_ns};
        int64_t now = 1'000'000'000;
        const int64_t start = now;
        int64_t worst_ahead = 0;
        for (int i = 0; i < c.bytes; ++i) {
            while (!wire_clock_ready(clock, now)) {
                wire_clock_written(clock, now);
                line.write(now);
                int64_t wait = wire_clock_wait_ns(clock, now);
                ASSERT_GT(wait, 0);
                now += wait + c.oversleep_ns;
            }
            wire_clock_gather(clock);
            ++line.gathered;
            worst_ahead = std::max(worst_ahead, line.ahead(now));
            if (line.gathered == GATHER_LIMIT) {
                wire_clock_written(clock, now);
                line.write(now);
            }
            now += 2'000; // the sender's own work between bytes
        }
        wire_clock_written(clock, now);
        line.write(now);
        EXPECT_LE(worst_ahead, std::max(c.budget_ns, clock.byte_ns));
        // Sleeping late must not leave the line idle while bytes wait.
        int64_t line_time = c.bytes * clock.byte_ns;
        int64_t idle_allowed =
            c.bytes * 2'000 + (clock.byte_ns > c.budget_ns ? c.bytes * c.oversleep_ns : 0);
        EXPECT_LE(line.free_at_ns - start, line_time + idle_allowed + 1'000);
    }
}

TEST(WireClock, ADeviceSlowerThanTheClockHoldsTheSenderBack) {
    WireClock clock = wire_clock_start(115200, TICK_NS);
    for (int i = 0; i < 64; ++i)
        wire_clock_gather(clock);
    wire_clock_written(clock, 0);
    int64_t later = 64 * clock.byte_ns;
    ASSERT_TRUE(wire_clock_ready(clock, later));
    // Still a tick and more of bytes queued in the device.
    int64_t queued = TICK_NS / clock.byte_ns + 100;
    wire_clock_device_queue(clock, later, queued);
    EXPECT_FALSE(wire_clock_ready(clock, later));
    int64_t wait = wire_clock_wait_ns(clock, later);
    EXPECT_GE(wait, 100 * clock.byte_ns);
    EXPECT_TRUE(wire_clock_ready(clock, later + wait));
    // A device that reports less than the clock expects changes nothing.
    WireClock before = clock;
    wire_clock_device_queue(clock, later, 0);
    EXPECT_EQ(clock.free_at_ns, before.free_at_ns);
}

} // namespace
