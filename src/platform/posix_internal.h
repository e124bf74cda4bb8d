// What the pieces of the Linux platform layer need from one another.
#pragma once

#include <cstdint>

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns();
// The CLOCK_MONOTONIC time at which tick_count() reaches tick.
int64_t tick_time_ns(int32_t tick);
// Sleeps until the CLOCK_MONOTONIC time, or not at all when it has passed.
void sleep_until_ns(int64_t deadline_ns);

// Writes out the serial bytes gathered so far, so that a peer waiting for
// them can answer while the host waits.
void serial_flush_before_wait();
// Writes what is gathered, lets the transmitter drain, puts the device's
// settings back and closes it. Never fails, never writes to a lost device.
void serial_release();
// Puts the device's line settings back from a signal handler.
void serial_restore_from_signal();
// Hands bytes to the device as fast as it takes them, without the wire clock,
// so that a benchmark can measure what the host itself costs. Call before the
// device is configured. flashwire itself never does.
void serial_without_wire_clock();

// From now on SIGINT and SIGTERM only ask the run to end (interrupt_requested),
// so that the target still gets the closing sequence.
void signals_defer_to_run();

// Sets stdin to non-canonical, no-echo mode when it is a terminal.
void console_start();
void console_restore_terminal();
// Only async-signal-safe calls.
void console_restore_terminal_from_signal();
// Ends a partly printed line, so that an error line starts on its own.
void console_fresh_line();
