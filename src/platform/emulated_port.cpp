#include "platform/emulated_port.h"
#include "platform/platform.h"

#include "target/emulated_target.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

// Bytes may be handed over this far beyond the one in the transmitter, so that
// a late wake-up from a sleep never leaves the wire idle. Small against the
// host's shortest wait of 5 ticks (about 275 ms), which starts at the hand-over.
constexpr int64_t TX_SLACK_NS = 1'000'000;

struct EmulatedPort {
    bool powered = false;
    EmulatedTarget target;
    TargetLine line;
    std::vector<TargetReply> replies;
};

EmulatedPort port;

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void sleep_until(int64_t deadline_ns) {
    timespec until{};
    until.tv_sec = deadline_ns / 1'000'000'000;
    until.tv_nsec = deadline_ns % 1'000'000'000;
    // A signal that asks the run to end cuts the sleep short.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR &&
           !interrupt_requested()) {
    }
}

int64_t bytes_ahead_ns() {
    return port.line.host_wire_free_ns - now_ns();
}

} // namespace

void emulated_port_configure(uint32_t baud_rate) {
    if (!port.powered) {
        // A board as small 8-bit microcontrollers come: the defaults of the
        // emulated target.
        target_reset(port.target, TargetSettings{});
        port.powered = true;
    }
    sleep_until(port.line.host_wire_free_ns);
    // The rate that a UART's divisor of 115200 gives, as on a real port.
    uint32_t divisor = std::max<uint32_t>(115200 / std::max<uint32_t>(baud_rate, 1), 1);
    line_set_rate(port.line, 115200 / divisor);
    line_discard_arrived(port.line, now_ns());
}

bool emulated_port_tx_empty() {
    return bytes_ahead_ns() <= port.line.byte_ns + TX_SLACK_NS;
}

void emulated_port_write(uint8_t byte) {
    int64_t arrived = line_host_byte(port.line, now_ns());
    port.replies.clear();
    target_receive(port.target, byte, arrived, port.replies);
    port.target.log.clear();
    line_target_replies(port.line, port.replies);
}

bool emulated_port_rx_ready() {
    return line_host_has_byte(port.line, now_ns());
}

uint8_t emulated_port_read() {
    if (!emulated_port_rx_ready()) return 0;
    return line_take(port.line);
}

void emulated_port_wait_tx() {
    // Half the slack below the limit, so that several bytes go out per wake-up.
    sleep_until(port.line.host_wire_free_ns - port.line.byte_ns - TX_SLACK_NS / 2);
}

void emulated_port_wait_rx(int64_t deadline_ns) {
    int64_t next = line_next_arrival(port.line);
    sleep_until(next >= 0 && next < deadline_ns ? next : deadline_ns);
}
