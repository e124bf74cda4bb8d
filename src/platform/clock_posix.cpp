#include "platform/clock.h"
#include "platform/process.h"

#include <cerrno>
#include <ctime>

namespace {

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
    return ticks_after_ns(monotonic_ns() - start_ns());
}

int64_t tick_time_ns(int32_t tick) {
    return start_ns() + ns_of_tick(tick);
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
