#include "link/wire_clock.h"

#include <algorithm>

WireClock wire_clock_start(uint32_t line_rate, int64_t budget_ns) {
    WireClock clock;
    clock.byte_ns =
        (10 * int64_t{1'000'000'000} + line_rate - 1) / std::max<uint32_t>(line_rate, 1);
    wire_clock_set_budget(clock, budget_ns);
    return clock;
}

void wire_clock_set_budget(WireClock& clock, int64_t budget_ns) {
    clock.budget_ns = budget_ns;
    // A wake-up frees half the budget: each wake-up costs system calls and a
    // context switch, and a sender that wakes up to half the budget late
    // still finds bytes on the line.
    clock.refill_ns = std::max(clock.byte_ns, budget_ns / 2);
}

int64_t wire_clock_ahead_ns(const WireClock& clock, int64_t now_ns) {
    return std::max<int64_t>(clock.free_at_ns - now_ns, 0) + clock.gathered * clock.byte_ns;
}

bool wire_clock_ready(const WireClock& clock, int64_t now_ns) {
    int64_t ahead = wire_clock_ahead_ns(clock, now_ns);
    return ahead == 0 || ahead + clock.byte_ns <= clock.budget_ns;
}

int64_t wire_clock_wait_ns(const WireClock& clock, int64_t now_ns) {
    int64_t ahead = wire_clock_ahead_ns(clock, now_ns);
    if (ahead == 0 || ahead + clock.byte_ns <= clock.budget_ns) return 0;
    // Gathered bytes only start to drain once written, so the wait counts
    // them as if written now; the caller writes them before it sleeps.
    int64_t allowed = std::max<int64_t>(clock.budget_ns - clock.refill_ns, 0);
    return ahead - allowed;
}

void wire_clock_gather(WireClock& clock) {
    ++clock.gathered;
}

void wire_clock_written(WireClock& clock, int64_t now_ns) {
    clock.free_at_ns = std::max(clock.free_at_ns, now_ns) + clock.gathered * clock.byte_ns;
    clock.gathered = 0;
}

void wire_clock_device_queue(WireClock& clock, int64_t now_ns, int64_t queued_bytes) {
    clock.free_at_ns = std::max(clock.free_at_ns, now_ns + queued_bytes * clock.byte_ns);
}
