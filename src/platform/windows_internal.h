// What the pieces of the Windows platform layer need from one another.
#pragma once

#include <cstdint>
#include <string>
#include <windows.h>

// Set (auto-reset) when a Ctrl-C or Ctrl-Break asks the run to end, so that a
// wait or a sleep in progress returns at once. Each such event wakes one wait,
// as a signal interrupts one system call; the flag behind
// interrupt_requested() stays set.
HANDLE interrupt_event();

// Milliseconds until the monotonic deadline, rounded up, for the waits of
// the system, which take whole milliseconds.
DWORD wait_ms_until(int64_t deadline_ns);

// The system's text for an error code (GetLastError, WSAGetLastError).
std::string system_message(DWORD code);

// Called by the console control handler, on its own thread, right before the
// process ends: puts the open serial port's settings back.
void serial_restore_for_exit();

// Switches a console input to single keys without echo.
void console_start();
// Puts the console input mode back (safe from the console control handler).
void console_restore();
