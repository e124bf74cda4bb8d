// What the pieces of the POSIX platform layer need from one another.
#pragma once

// Puts the serial device's line settings back from a signal handler.
void serial_restore_from_signal();

// Sets stdin to non-canonical, no-echo mode when it is a terminal.
void console_start();
void console_restore_terminal();
// Only async-signal-safe calls.
void console_restore_terminal_from_signal();
