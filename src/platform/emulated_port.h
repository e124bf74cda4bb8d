// Base 0: the built-in emulated target on an in-process line, paced at the
// configured rate (10 bit times a byte each way). The real UART operations
// hand base 0 over to these. Times are CLOCK_MONOTONIC nanoseconds.
#pragma once

#include <cstdint>

void emulated_port_configure(uint32_t baud_rate);
bool emulated_port_tx_empty();
void emulated_port_write(uint8_t byte);
bool emulated_port_rx_ready();
uint8_t emulated_port_read();
// Sleeps until emulated_port_tx_empty can be true again.
void emulated_port_wait_tx();
// Sleeps until a reply byte is due or the deadline has passed.
void emulated_port_wait_rx(int64_t deadline_ns);
