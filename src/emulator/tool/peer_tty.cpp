/*
 * Opens the tty the tool serves, either a new pseudo-terminal pair or a named serial device, sets
 * it to raw 8N1 without flow control, and closes it again. open_pty creates, unlocks and names the
 * master, then opens and holds the slave itself and makes that side raw. open_device requires the
 * rate to be one of the table's standard values. Any failure after a descriptor is open goes
 * through abandon, which closes what was opened and passes on a message built from errno
 * beforehand.
 */
#include "emulator/tool/peer_tty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

Result<> os_failure(const std::string& what) {
    // Reads errno when called, so it must be built right after the failing call, before anything
    // else touches errno.
    return failed_with(what + ": " + std::strerror(errno));
}

namespace {

speed_t speed_constant(uint32_t rate) {
    struct Speed {
        uint32_t rate;
        speed_t constant;
    };
    static const Speed speeds[] = {
        {50, B50},         {75, B75},         {110, B110},         {134, B134},
        {150, B150},       {200, B200},       {300, B300},         {600, B600},
        {1200, B1200},     {1800, B1800},     {2400, B2400},       {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},     {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {2000000, B2000000},
    };
    for (const Speed& s : speeds)
        if (s.rate == rate) return s.constant;
    // B0 means the rate is not in the table, as with 100000. make_raw then either skips setting
    // the speed or refuses, depending on rate_required.
    return B0;
}

// Raw 8N1 without flow control. On a pseudo-terminal the rate is only
// recorded; the line model paces the bytes.
bool make_raw(int fd, uint32_t rate, bool rate_required) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    // cfmakeraw leaves stop bits and hardware flow control as they were. Clearing CSTOPB gives one
    // stop bit, CRTSCTS no RTS/CTS, and PARENB no parity.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS | PARENB);
    // CLOCAL makes the line ignore modem control lines, CREAD turns reception on, and CS8 gives
    // eight data bits.
    tio.c_cflag |= CLOCAL | CREAD | CS8;
    // A blocking read returns as soon as one byte is there, with no inter-byte timer.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    speed_t speed = speed_constant(rate);
    if (speed != B0)
        cfsetspeed(&tio, speed);
    else if (rate_required) {
        // Gives os_failure a reason when a device is asked for an unsupported rate.
        errno = EINVAL;
        return false;
    }
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// The tty on a failure of its set-up (the reason taken before): closed, the
// failure given back.
ResultWith<PeerTty> abandon(PeerTty& tty, const Result<>& failure) {
    close_peer_tty(tty);
    // os_failure was evaluated as the argument, before close ran, so its errno is the one from the
    // failed set-up call.
    return failure;
}

} // namespace

ResultWith<PeerTty> open_pty(uint32_t rate) {
    PeerTty tty;
    tty.pty = true;
    tty.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty.fd < 0) return os_failure("cannot open a new pseudo-terminal");
    if (grantpt(tty.fd) != 0 || unlockpt(tty.fd) != 0)
        return abandon(tty, os_failure("cannot unlock the new pseudo-terminal"));
    char name[128];
    // ptsname_r, unlike ptsname, writes the name into the caller's buffer.
    if (ptsname_r(tty.fd, name, sizeof name) != 0)
        return abandon(tty, os_failure("cannot name the new pseudo-terminal"));
    tty.path = name;
    // Holding the other side open keeps the master from reporting a hang-up
    // before the host has opened it.
    tty.held_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty.held_slave < 0) return abandon(tty, os_failure("cannot open " + tty.path));
    // The settings are made on the slave, the side the host will open.
    if (!make_raw(tty.held_slave, rate, false))
        return abandon(tty, os_failure("cannot set up " + tty.path));
    // Only the master is made non-blocking here; open_device sets O_NONBLOCK when it opens
    // instead.
    fcntl(tty.fd, F_SETFL, fcntl(tty.fd, F_GETFL) | O_NONBLOCK);
    return ResultWith<PeerTty>(tty);
}

ResultWith<PeerTty> open_device(const std::string& path, uint32_t rate) {
    PeerTty tty;
    tty.path = path;
    tty.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tty.fd < 0) return os_failure("cannot open " + path);
    if (!make_raw(tty.fd, rate, true))
        return abandon(tty, os_failure("cannot set " + path + " to raw 8N1 at " +
                                       std::to_string(rate) + " bit/s"));
    // Drops bytes received or queued before the tool started, so the session begins on an empty
    // line.
    tcflush(tty.fd, TCIOFLUSH);
    return ResultWith<PeerTty>(tty);
}

void release_held_slave(PeerTty& tty) {
    // Calling this again is harmless, because the descriptor is marked -1 once closed.
    if (tty.held_slave < 0) return;
    close(tty.held_slave);
    tty.held_slave = -1;
}

void close_peer_tty(PeerTty& tty) {
    release_held_slave(tty);
    if (tty.fd >= 0) close(tty.fd);
    // Resetting fd makes a second close_peer_tty harmless.
    tty.fd = -1;
}
