// The tick clock and the monotonic clock. Ticks: 18.2 a second, a signed
// 32-bit count since the program started, compared only by differences.
// 18.2 is the rate of the PC timer that the bootloaders' waits were written
// for: their 5- and 72-tick time-outs and the elapsed time that a run prints
// are counted in it, so a rounder rate would change both.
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
