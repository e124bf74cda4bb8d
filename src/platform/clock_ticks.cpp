// The tick count on every OS: ticks since the program started, from the
// OS's monotonic clock.
#include "platform/clock.h"

namespace {

// 18.2 ticks a second is 91 ticks in 5 seconds; integer arithmetic in those
// units stays exact over the whole 32-bit tick range.
constexpr int64_t NS_PER_91_TICKS = 5'000'000'000;

// The tick count after elapsed_ns; it wraps as a 32-bit register would,
// after about 3.7 years.
int32_t ticks_after_ns(int64_t elapsed_ns) {
    int64_t ticks =
        elapsed_ns / NS_PER_91_TICKS * 91 + elapsed_ns % NS_PER_91_TICKS * 91 / NS_PER_91_TICKS;
    return static_cast<int32_t>(static_cast<uint32_t>(ticks));
}

// The time since the start at which the count reaches tick, rounded up, so
// that then ticks_after_ns gives tick.
int64_t ns_of_tick(int32_t tick) {
    int64_t whole = tick / 91;
    int64_t rest = tick % 91;
    int64_t rest_ns = rest >= 0 ? (rest * NS_PER_91_TICKS + 90) / 91 : rest * NS_PER_91_TICKS / 91;
    return whole * NS_PER_91_TICKS + rest_ns;
}

int64_t start_ns() {
    static const int64_t start = monotonic_ns();
    return start;
}

// Taken when the program's static objects are set up, before main runs.
[[maybe_unused]] const int64_t pinned_start = start_ns();

} // namespace

int32_t tick_count() {
    return ticks_after_ns(monotonic_ns() - start_ns());
}

int64_t tick_time_ns(int32_t tick) {
    return start_ns() + ns_of_tick(tick);
}
