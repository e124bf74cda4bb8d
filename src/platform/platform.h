// The only interface between flashwire's logic and the operating system.
// The program links the real implementation (serial_posix.cpp and friends);
// unit tests link tests/support/fake_platform.cpp with virtual ticks instead.
#pragma once

#include <cstdint>
#include <string>

// Serial line. Base 0x3F8, 0x2F8, 0x3E8 and 0x2E8 stand for COM1 to COM4
// (device from FLASHWIRE_COMn, else /dev/ttyS<n-1>); base 0 is the built-in
// emulated target. The device is opened on the first uart_configure.
void uart_configure(uint16_t base, uint32_t baud_rate);
bool uart_tx_empty(uint16_t base);
void uart_write(uint16_t base, uint8_t byte);
bool uart_rx_ready(uint16_t base);
uint8_t uart_read(uint16_t base);

// Blocking stand-ins for the polling loops, so that no wait spins. Both may
// return early (the caller tests again), never much later than asked.
// uart_wait_tx: sleeps until uart_tx_empty can be true again.
void uart_wait_tx(uint16_t base);
// uart_wait_rx: blocks until a byte is ready or tick_count() >= deadline_tick.
void uart_wait_rx(uint16_t base, int32_t deadline_tick);

// Tick clock: 18.2 ticks a second, signed 32-bit count since program start.
constexpr double TICKS_PER_SECOND = 18.2;
int32_t tick_count();
// Returns once tick_count() >= tick, without spinning.
void wait_until_tick(int32_t tick);

// Console: printf-style output shown at once; keys read without echo.
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool console_key_pressed();
// Waits for one key and gives it; gives -1 at once when no key can ever come
// (stdin at end of file).
int console_read_key();

// Process.
// Makes fds 0 to 2 valid, sets up the console and the signal handlers.
void platform_start();
// The executable's real full path (empty when it cannot be found).
std::string program_path();
// Flushes stdout, restores terminal and serial device, ends the process.
[[noreturn]] void process_exit(int code);
// True once SIGINT or SIGTERM came while the serial line was open: the run is
// to end as after a key press, closing sequence included. Before the line is
// open those signals end the process at once, the terminal restored.
bool interrupt_requested();
