// The only path to the target: port choice, byte I/O with tick time-outs,
// one-wire echo skipping and the running CRC-16/ARC of every byte sent.
#pragma once

#include <cstdint>

struct SerialLink {
    uint16_t port_base = 0;
    uint32_t baud_rate = 115200;
    int16_t echo_count = 0; // 0 two-wire; n >= 1 one-wire with n - 1 echoes outstanding
    uint16_t crc_register = 0;
};

extern SerialLink serial_link;

// Reads /B, /C and /D, clamps the rate, announces the port, configures the UART.
void open_link();
// Gives 0..255, or -1 when nothing came for the caller within timeout ticks
// (0 ticks is a single poll).
int16_t receive_byte(int16_t timeout_ticks);
void send_byte(uint8_t byte);
void send_command(uint8_t code);
void crc_update(uint8_t byte);
