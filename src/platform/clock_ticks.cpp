// The tick count on every OS: ticks since the program started, from the
// OS's monotonic clock.
#include "platform/clock.h"

namespace {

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
