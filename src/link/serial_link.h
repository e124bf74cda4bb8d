// The only path to the target: byte I/O with tick time-outs, one-wire echo
// skipping and the running CRC-16/ARC of every byte sent. The link neither
// prints nor ends the run: a signal that asks the run to end and a lost
// device reach the caller as LinkInterrupted and LineLost.
#pragma once

#include "link/line.h"
#include "port/port.h"

#include <cstdint>
#include <memory>
#include <string>

// What the command line chose for the line.
struct LinkOptions {
    int com_number = 1; // 1 to 4: the port FLASHWIRE_COMn names, and the number announced
    uint32_t baud_rate = 115200;
    bool emulated = false; // /D: the built-in emulated target
    Pacing pacing = Pacing::lead;
};

struct SerialLink {
    uint32_t baud_rate = 115200;
    int16_t echo_count = 0; // 0 two-wire; n >= 1 one-wire with n - 1 echoes outstanding
    uint16_t crc_register = 0;
    std::unique_ptr<Line> line;
    // Set once the exit routine has begun: its closing sequence goes out
    // whatever asks the run to end meanwhile.
    bool finishing = false;
};

// A signal asked the run to end, as a key press does. Thrown from the byte
// I/O, for the same reason as LineLost: it is seen between any two bytes of
// any exchange, and the main sequence alone acts on it, with the ending of an
// abort.
struct LinkInterrupted {};

// The line runs at 115200 / divisor, the divisor taken with integer division
// as a UART's divisor latch would hold it.
uint32_t line_rate_for(uint32_t baud_rate);

// Takes the opened port and sets the line rate. Fails with the line to show
// when the port could not be opened or set.
Result<> open_link(SerialLink& link, const LinkOptions& options, PortOpen opened);
// Writes out what is gathered, so that the target gets it while we wait.
void flush_link(SerialLink& link);
// Lets the last bytes leave the wire, puts the port's settings back, closes it.
void close_link(SerialLink& link);

// Gives 0..255, or -1 when nothing came for the caller within timeout ticks
// (0 ticks is a single look).
int16_t receive_byte(SerialLink& link, int16_t timeout_ticks);
void send_byte(SerialLink& link, uint8_t byte);
// A command restarts the one-wire echo count: echoes of bytes before it are
// of no interest any more.
void restart_echo_count(SerialLink& link);

// CRC-16/ARC: reflected polynomial 0xA001, initial value 0.
uint16_t crc16_update(uint16_t crc, uint8_t byte);
