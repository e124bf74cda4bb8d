// The tick clock and the monotonic clock. Ticks: 18.2 a second, a signed
// 32-bit count since the program started, compared only by differences.
#pragma once

#include <cstdint>

constexpr double TICKS_PER_SECOND = 18.2;

int32_t tick_count();
// Returns once tick_count() >= tick, without spinning.
void wait_until_tick(int32_t tick);

// The monotonic clock in nanoseconds.
int64_t monotonic_ns();
// The monotonic time at which tick_count() reaches tick.
int64_t tick_time_ns(int32_t tick);
// Sleeps until the monotonic time, or not at all when it has passed. A signal
// that asks the run to end cuts the sleep short.
void sleep_until_ns(int64_t deadline_ns);

// 18.2 ticks a second is 91 ticks in 5 seconds; integer arithmetic in those
// units stays exact over the whole 32-bit tick range. These two turn the time
// since the program started into ticks and back, for every OS's clock.
constexpr int64_t NS_PER_91_TICKS = 5'000'000'000;

// The tick count after elapsed_ns; it wraps as a 32-bit register would,
// after about 3.7 years.
inline int32_t ticks_after_ns(int64_t elapsed_ns) {
    int64_t ticks =
        elapsed_ns / NS_PER_91_TICKS * 91 + elapsed_ns % NS_PER_91_TICKS * 91 / NS_PER_91_TICKS;
    return static_cast<int32_t>(static_cast<uint32_t>(ticks));
}

// The time since the start at which the count reaches tick, rounded up, so
// that then ticks_after_ns gives tick.
inline int64_t ns_of_tick(int32_t tick) {
    int64_t whole = tick / 91;
    int64_t rest = tick % 91;
    int64_t rest_ns = rest >= 0 ? (rest * NS_PER_91_TICKS + 90) / 91 : rest * NS_PER_91_TICKS / 91;
    return whole * NS_PER_91_TICKS + rest_ns;
}

// Tick counts wrap as 32-bit registers do; these are the only places that
// do the arithmetic.
inline int32_t tick_after(int32_t mark, int32_t ticks) {
    return static_cast<int32_t>(static_cast<uint32_t>(mark) + static_cast<uint32_t>(ticks));
}
inline int32_t ticks_between(int32_t from, int32_t to) {
    return static_cast<int32_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from));
}
inline int32_t ticks_since(int32_t mark) {
    return ticks_between(mark, tick_count());
}
