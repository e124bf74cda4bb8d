/*
 * Reads the POSIX monotonic clock in nanoseconds and sleeps until an absolute time on that clock;
 * wait_until_tick converts a tick to that time and sleeps until it.
 */
#include "platform/clock.h"
#include "platform/process.h"

#include <cerrno>
#include <ctime>

int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void sleep_until_ns(int64_t deadline_ns) {
    if (deadline_ns <= monotonic_ns()) return;
    // The deadline is absolute, so a sleep that resumes after a signal still ends at the same time
    // instead of starting over.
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
