#include "platform/clock.h"
#include "platform/posix_internal.h"
#include "port/device_control_linux.h"
#include "port/poll_linux.h"
#include "port/serial_hints_linux.h"
#include "port/serial_port.h"
#include "port/tty_settings_linux.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

namespace {

int modem_lines_ioctl(int fd, unsigned long request, int lines) {
    return ioctl(fd, request, &lines);
}
int get_serial_ioctl(int fd, serial_struct& serial) {
    return ioctl(fd, TIOCGSERIAL, &serial);
}
int set_serial_ioctl(int fd, const serial_struct& serial) {
    return ioctl(fd, TIOCSSERIAL, &serial);
}

// tcdrain returns once the driver's transmitter is empty: its buffer, the
// UART's FIFO and its shift register, or a USB adapter's own buffer, which
// TIOCOUTQ does not count. A device that never says so would hold it for
// good; the wait sleeps interruptibly, so a timer's signal (its handler
// installed without SA_RESTART) cuts it short.
void drain_transmitter(int fd, int bound_ms) {
    struct sigaction wake {};
    struct sigaction previous {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    if (sigaction(SIGALRM, &wake, &previous) != 0) return;
    itimerval bound{};
    bound.it_value.tv_sec = bound_ms / 1000;
    bound.it_value.tv_usec = (bound_ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &bound, nullptr);
    tcdrain(fd);
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
}

} // namespace

PosixDeviceControl posix_device_control = {tty_save,          tty_set_raw,      tty_restore,
                                           modem_lines_ioctl, get_serial_ioctl, set_serial_ioctl,
                                           drain_transmitter};

namespace {

namespace fs = std::filesystem;

constexpr const char* HUNG_UP = "the device hung up";

// The transmitter's own wait at close: a 16-byte FIFO and the shift register
// twice over at the line's rate, and a margin for the driver.
constexpr int DRAIN_MARGIN_MS = 100;
constexpr int DRAIN_BYTES = 34;

// Drivers that read back any rate asked while the chip runs another below
// their lowest one. ftdi_sio divides 3 MHz by a 14-bit divisor with a
// fraction of eighths: below 184 bit/s the divisor wraps around and 150
// bit/s, read back as 150, runs at 829.
struct DriverRange {
    const char* driver;
    uint32_t lowest_rate;
};
constexpr DriverRange DRIVER_RANGES[] = {{"ftdi_sio", 184}};

// The kernel driver behind a terminal device ("ftdi_sio", "serial8250"), as
// sysfs names it; empty when it does not (a pseudo-terminal).
std::string driver_of(const std::string& path) {
    std::error_code error;
    fs::path device = fs::canonical(path, error);
    if (error) return {};
    fs::path driver =
        fs::read_symlink("/sys/class/tty" / device.filename() / "device" / "driver", error);
    return error ? std::string() : driver.filename().string();
}

// The saved settings in the form tcsetattr takes, the only way to put them
// back that is safe inside a signal handler: global because the handler
// must see them.
termios settings_for_signal;
volatile sig_atomic_t signal_restore_fd = -1;

std::string device_path(int com, const std::string& device) {
    if (!device.empty()) return device;
    return "/dev/ttyS" + std::to_string(com - 1);
}

// A terminal device: locked for this program, its settings and serial flags
// saved at open and put back at close.
class PosixSerialPort final : public Port {
  public:
    PosixSerialPort(int fd_in, std::string path_in) : fd(fd_in), path(std::move(path_in)) {}
    ~PosixSerialPort() override {
        if (fd >= 0) close(true);
    }

    bool save_settings() {
        if (!posix_device_control.save_settings(fd)) return false;
        if (tcgetattr(fd, &settings_for_signal) == 0) signal_restore_fd = fd;
        request_low_latency();
        return true;
    }

    const std::string& name() const override { return path; }

    uint32_t configure(uint32_t line_rate) override {
        const std::string driver = driver_of(path);
        for (const DriverRange& range : DRIVER_RANGES) {
            if (driver == range.driver && line_rate < range.lowest_rate) {
                refusal = "its driver, " + driver + ", runs no lower than " +
                          std::to_string(range.lowest_rate) + " bit/s";
                return 0;
            }
        }
        uint32_t actual = posix_device_control.set_raw(fd, line_rate);
        if (actual == 0) {
            error = errno;
            return 0;
        }
        rate = line_rate;
        // Settings left with rate 0 (B0) keep the lines down at open, but
        // leaving B0 raises both: clear them again at once. A pty has no
        // modem lines; the call then fails, which does no harm.
        posix_device_control.modem_lines(fd, TIOCMBIC, TIOCM_DTR | TIOCM_RTS);
        tcflush(fd, TCIFLUSH);
        return actual;
    }

    long write(const uint8_t* bytes, size_t count) override {
        for (;;) {
            ssize_t n = ::write(fd, bytes, count);
            if (n > 0) return n;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                error = errno;
                return -1;
            }
            return 0;
        }
    }

    long read(uint8_t* buffer, size_t size) override {
        ssize_t n = ::read(fd, buffer, size);
        if (n > 0) return n;
        // With VMIN 1 a read gives 0 only when the line has hung up.
        if (n == 0) {
            error = HANGUP;
            return -1;
        }
        if (errno == EAGAIN || errno == EINTR) return 0;
        error = errno;
        return -1;
    }

    PortWait wait_readable(int64_t deadline_ns) override { return wait_for(POLLIN, deadline_ns); }
    PortWait wait_writable(int64_t deadline_ns) override { return wait_for(POLLOUT, deadline_ns); }

    long queued_output() override {
        int queued = 0;
        return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : 0;
    }

    void discard_output() override { tcflush(fd, TCOFLUSH); }

    bool set_modem_lines(bool dtr, bool rts) override {
        // A pty has no modem lines: the calls fail with ENOTTY (or EINVAL).
        int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
        int off = (TIOCM_DTR | TIOCM_RTS) & ~on;
        if (on != 0 && ioctl(fd, TIOCMBIS, &on) != 0) return false;
        if (off != 0 && ioctl(fd, TIOCMBIC, &off) != 0) return false;
        return true;
    }

    void close(bool lost) override {
        if (fd < 0) return;
        if (!lost) {
            // The line has waited out the bytes' line time and the driver's
            // queue; what the transmitter still holds leaves before the rate
            // and format change under it.
            if (rate > 0)
                posix_device_control.drain(fd, DRAIN_MARGIN_MS +
                                                   static_cast<int>(DRAIN_BYTES * 10'000 / rate));
            signal_restore_fd = -1;
            posix_device_control.restore_settings(fd);
            if (serial_flags_changed) posix_device_control.set_serial(fd, saved_serial);
            // A pty's other side keeps the tty alive, and with it exclusive mode.
            ioctl(fd, TIOCNXCL);
        }
        signal_restore_fd = -1;
        // Output stuck in a device that is gone would hold close() for as long
        // as the driver's closing wait, 30 seconds by default.
        if (lost) tcflush(fd, TCOFLUSH);
        ::close(fd);
        fd = -1;
    }

    std::string failure() const override {
        if (!refusal.empty()) return refusal;
        return error == HANGUP ? HUNG_UP : std::strerror(error);
    }

  private:
    static constexpr int HANGUP = -1;

    PortWait wait_for(short events, int64_t deadline_ns) {
        int seen = poll_until(fd, events, deadline_ns);
        if (seen < 0) return PortWait::ready; // a signal: the caller looks again
        if (seen == 0) return PortWait::deadline;
        if (seen & events) return PortWait::ready;
        if (seen & (POLLHUP | POLLERR | POLLNVAL)) {
            error = (seen & POLLHUP) ? HANGUP : EIO;
            return PortWait::lost;
        }
        return PortWait::ready;
    }

    void request_low_latency() {
        // A USB adapter otherwise holds each acknowledgement back for up to 16 ms.
        serial_struct serial;
        if (posix_device_control.get_serial(fd, serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY))
            return;
        saved_serial = serial;
        serial.flags |= ASYNC_LOW_LATENCY;
        serial_flags_changed = posix_device_control.set_serial(fd, serial) == 0;
    }

    int fd;
    std::string path;
    int error = 0;
    std::string refusal; // a rate the driver cannot make, and why
    uint32_t rate = 0;   // the line's rate once configured
    bool serial_flags_changed = false;
    serial_struct saved_serial{};
};

// The hints go on lines of their own after the error's first line.
std::string hint_lines(const std::vector<std::string>& hints) {
    std::string text;
    for (const std::string& hint : hints)
        text += "\n" + hint;
    return text;
}

} // namespace

PortOpen open_serial_port(int com_number, const std::string& device) {
    std::string path = device_path(com_number, device);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == EBUSY)
            return failed_with("Cannot open " + path + ": in use by another program" +
                               hint_lines(busy_device_hints(path)));
        std::string line = "Cannot open " + path + ": " + std::strerror(error);
        if (error == EACCES)
            return failed_with(
                line +
                " (the user needs access to the device; on Debian, membership in the "
                "dialout group)" +
                hint_lines(access_hints(path)));
        if (error == ENOENT || error == ENODEV || error == ENXIO || error == EIO)
            return failed_with(line + hint_lines(missing_device_hints(com_number)));
        return failed_with(line);
    }
    // The lock that terminal programs take, and the tty's own exclusive mode
    // for those that take none: two programs never share a line. The lock is
    // the file's, not the driver's: it costs no time on the line.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return failed_with("Cannot open " + path + ": in use by another program" +
                           hint_lines(busy_device_hints(path)));
    }
    // The kernel raises DTR and RTS at open (unless the settings found have
    // rate 0): the board sees them until this first call on the port.
    posix_device_control.modem_lines(fd, TIOCMBIC, TIOCM_DTR | TIOCM_RTS);
    if (!isatty(fd)) {
        ::close(fd);
        return failed_with("Cannot open " + path + ": not a terminal device");
    }
    ioctl(fd, TIOCEXCL);
    auto port = std::make_unique<PosixSerialPort>(fd, path);
    if (!port->save_settings()) {
        std::string line = "Cannot open " + path + ": " + std::strerror(errno);
        return failed_with(line);
    }
    return PortOpen(std::move(port));
}

void serial_restore_from_signal() {
    int fd = signal_restore_fd;
    if (fd >= 0) tcsetattr(fd, TCSANOW, &settings_for_signal);
}
