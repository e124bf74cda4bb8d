#include "link/serial_link.h"

#include "platform/clock.h"
#include "platform/process.h"

#include <algorithm>
#include <limits>

namespace {

// SIGINT or SIGTERM ends the run as a key press does, through the exit
// routine, so that the target leaves its bootloader. The exit routine's own
// bytes go out regardless.
void end_run_if_interrupted(const SerialLink& link) {
    if (interrupt_requested() && !link.finishing) throw LinkInterrupted{};
}

} // namespace

uint32_t line_rate_for(uint32_t baud_rate) {
    uint32_t divisor = std::max<uint32_t>(115200 / std::max<uint32_t>(baud_rate, 1), 1);
    return (115200 + divisor / 2) / divisor;
}

Result<> open_link(SerialLink& link, const LinkOptions& options, PortOpen opened) {
    link.baud_rate = options.baud_rate;
    if (!opened.ok()) return opened;
    link.line = std::make_unique<Line>(std::move(opened.value), options.pacing);
    return link.line->configure(line_rate_for(link.baud_rate));
}

void flush_link(SerialLink& link) {
    if (link.line) link.line->flush();
}

void close_link(SerialLink& link) {
    if (!link.line) return;
    link.line->close();
    link.line.reset();
}

int16_t receive_byte(SerialLink& link, int16_t timeout_ticks) {
    Line& line = *link.line;
    int32_t mark = tick_count();
    for (;;) {
        end_run_if_interrupted(link);
        if (line.has_byte()) {
            uint8_t byte = line.read();
            if (link.echo_count <= 1) return byte;
            // One of our own bytes coming back on a one-wire line: drop it and
            // give the target the whole time-out again.
            --link.echo_count;
            mark = tick_count();
        }
        if (ticks_since(mark) >= timeout_ticks) return -1;
        if (!line.has_byte()) line.wait_receive(tick_time_ns(tick_after(mark, timeout_ticks)));
    }
}

void send_byte(SerialLink& link, uint8_t byte) {
    end_run_if_interrupted(link);
    if (link.echo_count != 0) {
        if (link.echo_count > 1) receive_byte(link, 0);
        // A line whose echoes stopped coming would otherwise wrap the count
        // into the two-wire range.
        if (link.echo_count < std::numeric_limits<int16_t>::max()) ++link.echo_count;
    }
    Line& line = *link.line;
    while (!line.ready_to_send())
        line.wait_send();
    line.write(byte);
    link.crc_register = crc16_update(link.crc_register, byte);
}

void restart_echo_count(SerialLink& link) {
    if (link.echo_count != 0) link.echo_count = 1;
}

uint16_t crc16_update(uint16_t crc, uint8_t byte) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    return crc;
}
