#include "platform/clock.h"
#include "platform/windows_internal.h"

#include <algorithm>

namespace {

// 18.2 ticks a second is 91 ticks in 5 seconds; integer arithmetic in those
// units stays exact over the whole 32-bit tick range.
constexpr int64_t NS_PER_91_TICKS = 5'000'000'000;
constexpr int64_t NS_PER_SECOND = 1'000'000'000;
constexpr int64_t NS_PER_MS = 1'000'000;

int64_t counter_frequency() {
    static const int64_t frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<int64_t>(value.QuadPart);
    }();
    return frequency;
}

int64_t start_ns() {
    static const int64_t start = monotonic_ns();
    return start;
}

// Taken when the program's static objects are set up, before main runs.
[[maybe_unused]] const int64_t pinned_start = start_ns();

} // namespace

int64_t monotonic_ns() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    int64_t count = now.QuadPart;
    int64_t frequency = counter_frequency();
    // Split, so that count * 10^9 cannot overflow however long the machine runs.
    return count / frequency * NS_PER_SECOND + count % frequency * NS_PER_SECOND / frequency;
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

DWORD wait_ms_until(int64_t deadline_ns) {
    int64_t left = deadline_ns - monotonic_ns();
    if (left <= 0) return 0;
    // INFINITE is MAXDWORD; stay below it.
    return static_cast<DWORD>(std::min<int64_t>((left + NS_PER_MS - 1) / NS_PER_MS, INFINITE - 1));
}

void sleep_until_ns(int64_t deadline_ns) {
    // A wait may end a little before its time (the timer's granularity); an
    // interrupt ends the sleep at once.
    while (monotonic_ns() < deadline_ns) {
        if (WaitForSingleObject(interrupt_event(), wait_ms_until(deadline_ns)) == WAIT_OBJECT_0)
            return;
    }
}

void wait_until_tick(int32_t tick) {
    while (ticks_between(tick_count(), tick) > 0)
        sleep_until_ns(tick_time_ns(tick));
}
