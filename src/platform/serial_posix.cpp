#include "platform/emulated_port.h"
#include "platform/line_settings.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/wire_clock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// One write() for up to this many bytes: a system call per byte is what
// costs at high rates.
constexpr int GATHER_LIMIT = 64;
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

// Reasons for a lost device besides an errno value.
constexpr int HUNG_UP = 0;
constexpr int STALLED = -1;

struct Device {
    int fd = -1;
    std::string path;
    bool settings_saved = false;
    bool lost = false;
    bool paced = true;
    WireClock clock;
    uint8_t gathered[GATHER_LIMIT];
    int gathered_count = 0;
    uint8_t received[256];
    int received_next = 0;
    int received_count = 0;
    int64_t configured_ns = 0;
    int64_t quiet_until_ns = 0; // the last look found nothing; no new look before this
    bool came_early = false;    // the last bytes read came while ours were still going out

    bool serial_flags_changed = false;
    serial_struct saved_serial{};
};

Device device;

// The same saved settings in the form tcsetattr takes, the only way to put
// them back that is safe inside a signal handler.
termios settings_for_signal;
volatile sig_atomic_t signal_restore_fd = -1;

[[noreturn]] void fail(const std::string& line) {
    console_fresh_line();
    console_print("%s\n", line.c_str());
    process_exit(1);
}

[[noreturn]] void fail_lost(int why) {
    device.lost = true;
    std::string reason = why == HUNG_UP   ? "the device hung up"
                         : why == STALLED ? "the device takes no more data"
                                          : std::strerror(why);
    fail("Lost connection to " + device.path + ": " + reason);
}

int poll_ms(int64_t ns) {
    return static_cast<int>(std::clamp<int64_t>((ns + NS_PER_MS - 1) / NS_PER_MS, 0, INT_MAX));
}

int com_number(uint16_t base) {
    switch (base) {
    case 0x3F8:
        return 1;
    case 0x2F8:
        return 2;
    case 0x3E8:
        return 3;
    case 0x2E8:
        return 4;
    default:
        return 0;
    }
}

std::string device_path(int com) {
    std::string variable = "FLASHWIRE_COM" + std::to_string(com);
    const char* chosen = std::getenv(variable.c_str());
    if (chosen != nullptr && *chosen != '\0') return chosen;
    return "/dev/ttyS" + std::to_string(com - 1);
}

// The line runs at 115200 / divisor, the divisor taken with integer division
// as the UART's divisor latch would hold it.
uint32_t line_rate_for(uint32_t baud_rate) {
    uint32_t divisor = std::max<uint32_t>(115200 / std::max<uint32_t>(baud_rate, 1), 1);
    return (115200 + divisor / 2) / divisor;
}

// Gives 0 once every gathered byte is written, else why the device is lost.
int write_gathered() {
    if (device.gathered_count == 0) return 0;
    wire_clock_written(device.clock, monotonic_ns());
    int64_t give_up = device.clock.free_at_ns + STALL_GRACE_NS;
    const uint8_t* next = device.gathered;
    size_t left = static_cast<size_t>(device.gathered_count);
    while (left > 0) {
        ssize_t n = write(device.fd, next, left);
        if (n > 0) {
            next += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return errno;
        int64_t now = monotonic_ns();
        if (n == 0 || now >= give_up) return STALLED;
        pollfd output{device.fd, POLLOUT, 0};
        if (poll(&output, 1, poll_ms(give_up - now)) > 0 && (output.revents & (POLLHUP | POLLERR)))
            return EIO;
    }
    device.gathered_count = 0;
    int queued = 0;
    if (ioctl(device.fd, TIOCOUTQ, &queued) == 0)
        wire_clock_device_queue(device.clock, monotonic_ns(), queued);
    return 0;
}

void write_gathered_or_fail() {
    if (int why = write_gathered(); why != 0) fail_lost(why);
}

// Waits until what was written has left the line, bounded so that a stuck
// device cannot hang the program; then drops whatever is still queued.
void drain_transmitter() {
    sleep_until_ns(device.clock.free_at_ns);
    int64_t give_up = monotonic_ns() + STALL_GRACE_NS;
    int queued = 0;
    while (ioctl(device.fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
        int64_t now = monotonic_ns();
        if (now >= give_up) {
            tcflush(device.fd, TCOFLUSH);
            return;
        }
        sleep_until_ns(std::min(give_up, now + std::max(queued * device.clock.byte_ns, NS_PER_MS)));
    }
}

bool have_received() {
    return device.received_next < device.received_count;
}

// Reads what is waiting without blocking; gives false when nothing is.
bool read_waiting() {
    ssize_t n = read(device.fd, device.received, sizeof device.received);
    if (n > 0) {
        device.received_next = 0;
        device.received_count = static_cast<int>(n);
        device.came_early = monotonic_ns() < device.clock.free_at_ns;
        return true;
    }
    // With VMIN 1 a read gives 0 only when the line has hung up.
    if (n == 0) fail_lost(HUNG_UP);
    if (errno == EAGAIN || errno == EINTR) return false;
    fail_lost(errno);
}

void discard_received() {
    tcflush(device.fd, TCIFLUSH);
    device.received_next = device.received_count = 0;
    device.quiet_until_ns = 0;
    device.came_early = false;
}

// The lead only grows, and only on a paced line.
void raise_lead(int64_t lead_ns) {
    if (device.paced && device.clock.budget_ns < lead_ns)
        wire_clock_set_budget(device.clock, lead_ns);
}

void request_low_latency() {
    // A USB adapter otherwise holds each acknowledgement back for up to 16 ms.
    serial_struct serial;
    if (ioctl(device.fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY)) return;
    device.saved_serial = serial;
    serial.flags |= ASYNC_LOW_LATENCY;
    device.serial_flags_changed = ioctl(device.fd, TIOCSSERIAL, &serial) == 0;
}

void open_device(const std::string& path) {
    device.path = path;
    device.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (device.fd < 0) {
        int error = errno;
        if (error == EBUSY) fail("Cannot open " + path + ": in use by another program");
        std::string line = "Cannot open " + path + ": " + std::strerror(error);
        if (error == EACCES)
            line += " (the user needs access to the device; on Debian, membership in the "
                    "dialout group)";
        fail(line);
    }
    if (!isatty(device.fd)) fail("Cannot open " + path + ": not a terminal device");
    // The lock that terminal programs take, and the tty's own exclusive mode
    // for those that take none: two programs never share a line.
    if (flock(device.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        fail("Cannot open " + path + ": in use by another program");
    ioctl(device.fd, TIOCEXCL);
    if (!line_save(device.fd)) fail("Cannot open " + path + ": " + std::strerror(errno));
    device.settings_saved = true;
    if (tcgetattr(device.fd, &settings_for_signal) == 0) signal_restore_fd = device.fd;
    request_low_latency();
}

} // namespace

void uart_configure(uint16_t base, uint32_t baud_rate) {
    if (base == 0) {
        emulated_port_configure(baud_rate);
        signals_defer_to_run();
        return;
    }
    if (device.fd < 0) {
        int com = com_number(base);
        if (com == 0) {
            char line[64];
            std::snprintf(line, sizeof line, "No serial port at base 0x%X", base);
            fail(line);
        }
        open_device(device_path(com));
    } else {
        write_gathered_or_fail();
        drain_transmitter();
    }
    uint32_t line_rate = line_rate_for(baud_rate);
    uint32_t actual = line_set_raw(device.fd, line_rate);
    if (actual == 0)
        fail("Cannot set " + device.path + " to " + std::to_string(line_rate) +
             " bit/s: " + std::strerror(errno));
    // A driver may round to what its clock divides; a UART copes with 2%.
    if (std::abs(static_cast<int64_t>(actual) - line_rate) * 50 > line_rate)
        fail("Cannot set " + device.path + " to " + std::to_string(line_rate) +
             " bit/s: the device runs at " + std::to_string(actual) + " bit/s");
    // A pty has no modem lines; the call then fails, which does no harm.
    int modem_lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(device.fd, TIOCMBIC, &modem_lines);
    discard_received();
    device.configured_ns = monotonic_ns();
    // A clock whose bytes take no time is always ready and never waits.
    device.clock = device.paced ? wire_clock_start(line_rate, FIRST_PASSES_LEAD_NS) : WireClock{};
    signals_defer_to_run();
}

bool uart_tx_empty(uint16_t base) {
    if (base == 0) return emulated_port_tx_empty();
    int64_t now = monotonic_ns();
    if (now - device.configured_ns >= WAKE_UP_LEAD_NS) raise_lead(WAKE_UP_LEAD_NS);
    return wire_clock_ready(device.clock, now);
}

void uart_write(uint16_t base, uint8_t byte) {
    if (base == 0) {
        emulated_port_write(byte);
        return;
    }
    device.gathered[device.gathered_count++] = byte;
    wire_clock_gather(device.clock);
    if (device.gathered_count == GATHER_LIMIT) write_gathered_or_fail();
}

bool uart_rx_ready(uint16_t base) {
    if (base == 0) return emulated_port_rx_ready();
    if (have_received()) return true;
    // A look that finds nothing costs two system calls, and on a one-wire line
    // the host looks before every byte it sends. So after an empty look the
    // next comes a byte time later: a byte that came in just after it is seen
    // as if the line were one byte slower, which no wait of the protocol (5
    // ticks at least) can tell. Waits do not depend on this: they poll.
    int64_t now = monotonic_ns();
    if (now < device.quiet_until_ns) return false;
    write_gathered_or_fail();
    if (read_waiting()) return true;
    device.quiet_until_ns = now + device.clock.byte_ns;
    return false;
}

uint8_t uart_read(uint16_t base) {
    if (base == 0) return emulated_port_read();
    if (!have_received() && !read_waiting()) return 0;
    return device.received[device.received_next++];
}

void uart_wait_tx(uint16_t base) {
    if (base == 0) {
        emulated_port_wait_tx();
        return;
    }
    write_gathered_or_fail();
    int64_t now = monotonic_ns();
    sleep_until_ns(now + wire_clock_wait_ns(device.clock, now));
}

void uart_wait_rx(uint16_t base, int32_t deadline_tick) {
    int64_t deadline_ns = tick_time_ns(deadline_tick);
    if (base == 0) {
        emulated_port_wait_rx(deadline_ns);
        return;
    }
    write_gathered_or_fail();
    raise_lead(TALK_LEAD_NS);
    // Bytes that came while ours were still going out are a one-wire line's
    // echoes of them, and more will follow one by one until our last byte has
    // left the wire: waking for each would cost a wake-up a byte. Nothing can
    // answer us before then (an answer comes a byte time after the last echo
    // at least), so the wait sleeps till then and one read takes them all. On
    // other lines the answer alone wakes the wait.
    if (!have_received() && device.came_early)
        sleep_until_ns(std::min(device.clock.free_at_ns, deadline_ns));
    while (!have_received() && !interrupt_requested()) {
        int64_t now = monotonic_ns();
        if (now >= deadline_ns) return;
        pollfd input{device.fd, POLLIN, 0};
        int ready = poll(&input, 1, poll_ms(deadline_ns - now));
        if (ready <= 0) continue;
        if (input.revents & POLLIN) {
            read_waiting();
        } else if (input.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            read_waiting();
            fail_lost(input.revents & POLLHUP ? HUNG_UP : EIO);
        }
    }
}

void serial_flush_before_wait() {
    if (device.fd >= 0 && !device.lost) write_gathered_or_fail();
}

void serial_release() {
    if (device.fd < 0) return;
    if (device.settings_saved && !device.lost && write_gathered() != 0) device.lost = true;
    if (device.settings_saved && !device.lost) {
        drain_transmitter();
        signal_restore_fd = -1;
        line_restore(device.fd);
        if (device.serial_flags_changed) ioctl(device.fd, TIOCSSERIAL, &device.saved_serial);
        // A pty's other side keeps the tty alive, and with it exclusive mode.
        ioctl(device.fd, TIOCNXCL);
    }
    signal_restore_fd = -1;
    // Output stuck in a device that is gone would hold close() for as long as
    // the driver's closing wait, 30 seconds by default.
    if (device.lost) tcflush(device.fd, TCOFLUSH);
    close(device.fd);
    device.fd = -1;
}

void serial_without_wire_clock() {
    device.paced = false;
}

void serial_restore_from_signal() {
    int fd = signal_restore_fd;
    if (fd >= 0) tcsetattr(fd, TCSANOW, &settings_for_signal);
}
