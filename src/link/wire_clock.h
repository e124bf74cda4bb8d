// Keeps the host from running ahead of the serial line. A kernel tty buffer
// takes kilobytes at once, but the target's time-outs start when the host
// hands over its last byte, so the line counts the line time of every
// byte handed over and lets at most a budget of it (a few ticks) be outstanding.
// Pure arithmetic on times passed in, so that it can be driven by a fake clock.
#pragma once

#include <cstdint>

struct WireClock {
    int64_t byte_ns = 0;    // 10 bit times: start bit, 8 data bits, stop bit
    int64_t budget_ns = 0;  // line time that may be outstanding
    int64_t refill_ns = 0;  // line time a wait frees before the sender goes on
    int64_t free_at_ns = 0; // when the line will have sent every byte written
    int64_t gathered = 0;   // bytes handed over but not yet written
};

WireClock wire_clock_start(uint32_t line_rate, int64_t budget_ns);
// Changes how much line time may be outstanding from now on.
void wire_clock_set_budget(WireClock& clock, int64_t budget_ns);
// Line time still outstanding at now: bytes written and bytes gathered.
int64_t wire_clock_ahead_ns(const WireClock& clock, int64_t now_ns);
// True when one more byte can be handed over without the outstanding line
// time exceeding the budget. An idle line always takes a byte, however slow.
bool wire_clock_ready(const WireClock& clock, int64_t now_ns);
// How long from now until half the budget (at least a byte) can be
// handed over, so that a sender wakes once for a batch of bytes, not per byte.
int64_t wire_clock_wait_ns(const WireClock& clock, int64_t now_ns);
void wire_clock_gather(WireClock& clock);
// The gathered bytes were written at now; the line sends them after the ones
// before.
void wire_clock_written(WireClock& clock, int64_t now_ns);
// The device reports queued_bytes still waiting to go out at now. A device
// slower than the nominal rate pushes the clock later; never earlier.
void wire_clock_device_queue(WireClock& clock, int64_t now_ns, int64_t queued_bytes);
