#include "link/line.h"

#include "platform/clock.h"
#include "platform/process.h"

#include <algorithm>

namespace {

// How much line time may be handed over ahead of the wire. While the host
// wakes the target with passes of the init string, every byte still queued
// when the answer comes must cross the line before the next command. A
// target that is already listening answers the first pass, so for the first
// tick the lead is 2 ms: a wake-up every millisecond or so for that tick. A
// target that has not answered by then is still starting, and the lead is a
// tick, for a few wake-ups a second while the host waits. From the first
// wait for an answer on, the host talks to a target that listens, and the
// lead is three ticks: a stream then keeps the line busy through a
// scheduling stall of the host of up to half of that, as the sender refills
// once half has drained. The waits that follow a stream (a block's
// acknowledgement, the end of a stream) last 72 ticks; the 5-tick waits
// follow a few command bytes only, so they still start close to when the
// target got them.
constexpr int64_t FIRST_PASSES_LEAD_NS = 2'000'000;
constexpr int64_t WAKE_UP_LEAD_NS = 10'000'000'000 / 182;
constexpr int64_t TALK_LEAD_NS = 3 * WAKE_UP_LEAD_NS;
// How long past their line time written bytes may stay in the device before
// it counts as stuck. A dead device must not hang the program.
constexpr int64_t STALL_GRACE_NS = 2'000'000'000;
constexpr int64_t NS_PER_MS = 1'000'000;

constexpr const char* STALLED = "the device takes no more data";

} // namespace

Line::Line(std::unique_ptr<Port> port_in, Pacing pacing_in)
    : port(std::move(port_in)), port_name(port->name()), pacing(pacing_in) {}

Line::~Line() {
    close();
}

const std::string& Line::name() const {
    return port_name;
}

void Line::lost(const std::string& reason) {
    is_lost = true;
    throw LineLost{"Lost connection to " + port_name + ": " + reason};
}

Result<> Line::configure(uint32_t line_rate) {
    if (configured_ns != 0) {
        write_gathered();
        drain();
    }
    uint32_t actual = port->configure(line_rate);
    if (actual == 0)
        return failed_with("Cannot set " + port->name() + " to " + std::to_string(line_rate) +
                           " bit/s: " + port->failure());
    // A driver may round to what its clock divides; a UART copes with 2%.
    if (std::abs(static_cast<int64_t>(actual) - line_rate) * 50 > line_rate)
        return failed_with("Cannot set " + port->name() + " to " + std::to_string(line_rate) +
                           " bit/s: the device runs at " + std::to_string(actual) + " bit/s");
    received_next = received_count = 0;
    quiet_until_ns = 0;
    came_early = false;
    configured_ns = std::max<int64_t>(monotonic_ns(), 1);
    // A clock whose bytes take no time is always ready and never waits.
    clock = pacing == Pacing::lead             ? wire_clock_start(line_rate, FIRST_PASSES_LEAD_NS)
            : pacing == Pacing::byte_at_a_time ? wire_clock_start(line_rate, 0)
                                               : WireClock{};
    return {};
}

// Gives false when the gathered bytes cannot be written: the device is lost.
bool Line::try_write_gathered() {
    try {
        write_gathered();
        return true;
    } catch (const LineLost&) {
        return false;
    }
}

void Line::write_gathered() {
    if (gathered_count == 0) return;
    wire_clock_written(clock, monotonic_ns());
    int64_t give_up = clock.free_at_ns + STALL_GRACE_NS;
    const uint8_t* next = gathered;
    size_t left = static_cast<size_t>(gathered_count);
    while (left > 0) {
        long n = port->write(next, left);
        if (n > 0) {
            next += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0) lost(port->failure());
        if (monotonic_ns() >= give_up) lost(STALLED);
        if (port->wait_writable(give_up) == PortWait::lost) lost(port->failure());
    }
    gathered_count = 0;
    wire_clock_device_queue(clock, monotonic_ns(), port->queued_output());
}

// Waits until what was written has left the line, bounded so that a stuck
// device cannot hang the program; then drops whatever is still queued.
void Line::drain() {
    sleep_until_ns(clock.free_at_ns);
    int64_t give_up = monotonic_ns() + STALL_GRACE_NS;
    for (long queued; (queued = port->queued_output()) > 0;) {
        int64_t now = monotonic_ns();
        if (now >= give_up) {
            port->discard_output();
            return;
        }
        sleep_until_ns(std::min(give_up, now + std::max(queued * clock.byte_ns, NS_PER_MS)));
    }
}

// Reads what is waiting without blocking; gives false when nothing is.
bool Line::read_waiting() {
    long n = port->read(received, sizeof received);
    if (n < 0) lost(port->failure());
    if (n == 0) return false;
    received_next = 0;
    received_count = static_cast<int>(n);
    came_early = monotonic_ns() < clock.free_at_ns;
    return true;
}

// The lead only grows, and only on a line that has one.
void Line::raise_lead(int64_t lead_ns) {
    if (pacing == Pacing::lead && clock.budget_ns < lead_ns) wire_clock_set_budget(clock, lead_ns);
}

bool Line::ready_to_send() {
    int64_t now = monotonic_ns();
    if (now - configured_ns >= WAKE_UP_LEAD_NS) raise_lead(WAKE_UP_LEAD_NS);
    return wire_clock_ready(clock, now);
}

void Line::wait_send() {
    write_gathered();
    int64_t now = monotonic_ns();
    sleep_until_ns(now + wire_clock_wait_ns(clock, now));
}

void Line::write(uint8_t byte) {
    gathered[gathered_count++] = byte;
    wire_clock_gather(clock);
    if (gathered_count == GATHER_LIMIT || pacing == Pacing::byte_at_a_time) write_gathered();
}

bool Line::has_byte() {
    if (have_received()) return true;
    // A look that finds nothing costs two system calls, and on a one-wire line
    // the host looks before every byte it sends. So after an empty look the
    // next comes a byte time later: a byte that came in just after it is seen
    // as if the line were one byte slower, which no wait of the protocol (5
    // ticks at least) can tell. Waits do not depend on this: they block.
    int64_t now = monotonic_ns();
    if (now < quiet_until_ns) return false;
    write_gathered();
    if (read_waiting()) return true;
    if (pacing != Pacing::byte_at_a_time) quiet_until_ns = now + clock.byte_ns;
    return false;
}

uint8_t Line::read() {
    if (!have_received() && !read_waiting()) return 0;
    return received[received_next++];
}

void Line::wait_receive(int64_t deadline_ns) {
    write_gathered();
    raise_lead(TALK_LEAD_NS);
    // Bytes that came while ours were still going out are a one-wire line's
    // echoes of them, and more will follow one by one until our last byte has
    // left the wire: waking for each would cost a wake-up a byte. Nothing can
    // answer us before then (an answer comes a byte time after the last echo
    // at least), so the wait sleeps till then and one read takes them all. On
    // other lines the answer alone wakes the wait.
    if (!have_received() && came_early && pacing != Pacing::byte_at_a_time)
        sleep_until_ns(std::min(clock.free_at_ns, deadline_ns));
    while (!have_received() && !interrupt_requested()) {
        if (monotonic_ns() >= deadline_ns) return;
        PortWait waited = port->wait_readable(deadline_ns);
        if (waited == PortWait::ready) {
            read_waiting();
        } else if (waited == PortWait::lost) {
            std::string reason = port->failure();
            read_waiting();
            lost(reason);
        }
    }
}

bool Line::set_modem_lines(bool dtr, bool rts) {
    return port && !is_lost && port->set_modem_lines(dtr, rts);
}

void Line::flush() {
    if (port && !is_lost) write_gathered();
}

void Line::close() {
    if (!port) return;
    if (!is_lost && !try_write_gathered()) is_lost = true;
    if (!is_lost) drain();
    port->close(is_lost);
    port.reset();
}
