// Waiting on a file descriptor against a CLOCK_MONOTONIC deadline, as the
// serial device and the TCP socket both wait.
#pragma once

#include "platform/clock.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <poll.h>

// Milliseconds for poll(), rounded up so that a wait never ends early.
inline int poll_ms(int64_t ns) {
    constexpr int64_t NS_PER_MS = 1'000'000;
    return static_cast<int>(std::clamp<int64_t>((ns + NS_PER_MS - 1) / NS_PER_MS, 0, INT_MAX));
}

// The events seen on fd (non-zero), 0 when the deadline passed first, or -1
// when a signal cut the wait short.
inline int poll_until(int fd, short events, int64_t deadline_ns) {
    int64_t now = monotonic_ns();
    if (now >= deadline_ns) return 0;
    pollfd watched{fd, events, 0};
    int ready = poll(&watched, 1, poll_ms(deadline_ns - now));
    if (ready < 0) return -1;
    return ready == 0 ? 0 : watched.revents;
}
