// Tick counts are compared only by differences that wrap as 32-bit registers
// do, so that a run that crosses the counter's end times its waits as any
// other.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
constexpr int32_t MIN = std::numeric_limits<int32_t>::min();

TEST(TickArithmetic, DifferencesAndSumsWrapAtTheCountersEnd) {
    struct Case {
        int32_t from;
        int32_t ticks;
        int32_t to; // from + ticks, wrapped
    };
    const Case cases[] = {
        {0, 72, 72}, {100, -5, 95},  {MAX, 1, MIN}, {MAX - 2, 72, MIN + 69}, {MIN + 3, -5, MAX - 1},
        {-1, 1, 0},  {MIN, MAX, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " + " << c.ticks);
        EXPECT_EQ(tick_after(c.from, c.ticks), c.to);
        EXPECT_EQ(ticks_between(c.from, c.to), c.ticks);
        EXPECT_EQ(ticks_between(c.to, c.from),
                  static_cast<int32_t>(0u - static_cast<uint32_t>(c.ticks)));
    }
}

} // namespace
