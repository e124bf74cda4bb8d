#include "platform/clock.h"
#include "platform/process.h"

#include <cerrno>
#include <ctime>

namespace {

// 18.2 ticks a second is 91 ticks in 5 seconds; integer arithmetic in those
// units stays exact over the whole 32-bit tick range.
constexpr int64_t NS_PER_91_TICKS = 5'000'000'000;

int64_t start_ns() {
    static const int64_t start = monotonic_ns();
    return start;
}

// Taken when the program's static objects are set up, before main runs.
[[maybe_unused]] const int64_t pinned_start = start_ns();

} // namespace

int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

int32_t tick_count() {
    int64_t elapsed = monotonic_ns() - start_ns();
    int64_t ticks =
        elapsed / NS_PER_91_TICKS * 91 + elapsed % NS_PER_91_TICKS * 91 / NS_PER_91_TICKS;
    // The count wraps as a 32-bit register would, after about 3.7 years.
    return static_cast<int32_t>(static_cast<uint32_t>(ticks));
}

int64_t tick_time_ns(int32_t tick) {
    // Rounded up, so that at the returned time tick_count() has reached tick.
    int64_t whole = tick / 91;
    int64_t rest = tick % 91;
    int64_t rest_ns = rest >= 0 ? (rest * NS_PER_91_TICKS + 90) / 91 : rest * NS_PER_91_TICKS / 91;
    return start_ns() + whole * NS_PER_91_TICKS + rest_ns;
}

void sleep_until_ns(int64_t deadline_ns) {
    if (deadline_ns <= monotonic_ns()) return;
    timespec until{static_cast<time_t>(deadline_ns / 1'000'000'000),
                   static_cast<long>(deadline_ns % 1'000'000'000)};
    // A signal that asks the run to end cuts the sleep short.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR &&
           !interrupt_requested()) {
    }
}

void wait_until_tick(int32_t tick) {
    sleep_until_ns(tick_time_ns(tick));
}
