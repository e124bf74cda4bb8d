#include "link/serial_link.h"

#include "control/control.h"
#include "platform/platform.h"

#include <cstdint>
#include <limits>

SerialLink serial_link;

namespace {

constexpr uint16_t COM_PORT_BASES[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr uint32_t MIN_BAUD_RATE = 2;
constexpr uint32_t MAX_BAUD_RATE = 115200;
// Every command opens with this byte (LEAD_BYTE of the protocol).
constexpr uint8_t COMMAND_LEAD = 0xA5;
constexpr int16_t EXIT_ABORTED = 2;

// SIGINT or SIGTERM ends the run as a key press does, through the exit
// routine, so that the target leaves its bootloader. The exit routine's own
// bytes go out regardless.
void end_run_if_interrupted() {
    if (interrupt_requested() && !run_finishing) finish_run("\nAborted", EXIT_ABORTED);
}

// Tick counts wrap as 32-bit signed values; the difference of two readings
// is what every wait compares.
int32_t ticks_since(int32_t mark) {
    return static_cast<int32_t>(static_cast<uint32_t>(tick_count()) - static_cast<uint32_t>(mark));
}

} // namespace

void open_link() {
    int32_t requested = 0;
    if (scan_option(OPTION_LONG_NUMBER, 'B', requested))
        serial_link.baud_rate = static_cast<uint32_t>(requested);
    // Compared unsigned, so a negative rate ends up at the top.
    if (serial_link.baud_rate < MIN_BAUD_RATE) serial_link.baud_rate = MIN_BAUD_RATE;
    if (serial_link.baud_rate > MAX_BAUD_RATE) serial_link.baud_rate = MAX_BAUD_RATE;

    int16_t port_number = 1;
    scan_option(OPTION_NUMBER, 'C', port_number);
    // /C0 and negative numbers would index below the table: they take COM1,
    // as numbers above 4 do.
    int index = port_number - 1;
    if (index < 0 || index > 3) index = 0;

    console_print("COM %d at %ld Baud:  ", index + 1, static_cast<long>(serial_link.baud_rate));

    int16_t flag = 0;
    if (!scan_option(OPTION_FLAG, 'D', flag)) serial_link.port_base = COM_PORT_BASES[index];

    uart_configure(serial_link.port_base, serial_link.baud_rate);
}

int16_t receive_byte(int16_t timeout_ticks) {
    int32_t mark = tick_count();
    for (;;) {
        end_run_if_interrupted();
        if (uart_rx_ready(serial_link.port_base)) {
            uint8_t byte = uart_read(serial_link.port_base);
            if (serial_link.echo_count <= 1) return byte;
            // One of our own bytes coming back on a one-wire line: drop it and
            // give the target the whole time-out again.
            --serial_link.echo_count;
            mark = tick_count();
        }
        if (ticks_since(mark) >= timeout_ticks) return -1;
        if (!uart_rx_ready(serial_link.port_base))
            uart_wait_rx(serial_link.port_base, static_cast<int32_t>(static_cast<uint32_t>(mark) +
                                                                     static_cast<uint32_t>(timeout_ticks)));
    }
}

void send_byte(uint8_t byte) {
    end_run_if_interrupted();
    if (serial_link.echo_count != 0) {
        if (serial_link.echo_count > 1) receive_byte(0);
        // A line whose echoes stopped coming would otherwise wrap the count
        // into the two-wire range.
        if (serial_link.echo_count < std::numeric_limits<int16_t>::max()) ++serial_link.echo_count;
    }
    while (!uart_tx_empty(serial_link.port_base)) uart_wait_tx(serial_link.port_base);
    uart_write(serial_link.port_base, byte);
    crc_update(byte);
}

void send_command(uint8_t code) {
    if (serial_link.echo_count != 0) serial_link.echo_count = 1;
    send_byte(COMMAND_LEAD);
    send_byte(code);
}

void crc_update(uint8_t byte) {
    uint16_t crc = serial_link.crc_register ^ byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    serial_link.crc_register = crc;
}
