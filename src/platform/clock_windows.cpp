#include "platform/clock.h"
#include "platform/windows_internal.h"

#include <algorithm>

namespace {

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

} // namespace

int64_t monotonic_ns() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    int64_t count = now.QuadPart;
    int64_t frequency = counter_frequency();
    // Split, so that count * 10^9 cannot overflow however long the machine runs.
    return count / frequency * NS_PER_SECOND + count % frequency * NS_PER_SECOND / frequency;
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
