// Pieces shared by the tests of the real platform layer.
#pragma once

#include "child_process.h"

#include <cstdint>
#include <string>

constexpr uint16_t COM1_BASE = 0x3F8;
constexpr double TICK_SECONDS = 1 / 18.2;

// A pseudo-terminal pair; the test plays the target on the master side.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    void close_master();
};

// "exit 0", "exit 1", "signal 15", "killed after time-out".
std::string how_it_ended(const ChildEnd& end);

// The line of a child body, as the link holds it: a Line over the port that
// the base names (COM1 to COM4, or 0 for the emulated target), opened on the
// first uart_configure. A lost device or a port that cannot be opened or set
// ends the child as flashwire ends: the line printed, exit code 1.
void uart_configure(uint16_t base, uint32_t baud_rate);
bool uart_tx_empty(uint16_t base);
void uart_write(uint16_t base, uint8_t byte);
bool uart_rx_ready(uint16_t base);
uint8_t uart_read(uint16_t base);
void uart_wait_tx(uint16_t base);
void uart_wait_rx(uint16_t base, int32_t deadline_tick);
// Writes out what is gathered (as before a wait of the exit routine).
void serial_flush_before_wait();
// Hands bytes over without the wire clock; call before uart_configure.
void serial_without_wire_clock();
// Closes the line (its settings put back) and ends the process.
[[noreturn]] void end_child(int code);

// For child bodies: the platform's start, with COM1 on the given device.
void start_platform_with_com1(const std::string& device);
// What receive_byte does on the link, on COM1: a byte, or -1 after ticks.
int receive_on_com1(int32_t ticks);
// What send_byte does on the link, on COM1.
void send_on_com1(uint8_t byte);
