/*
 * Opens terminal devices and pseudo-terminal pairs in raw mode for the tests. make_raw is the
 * shared step: open_raw applies it to a device it has just opened, and PtyPair applies it to the
 * slave, or to the master when no slave is held. On any failure PtyPair closes whatever it opened,
 * so a failed pair holds no descriptors, has master at -1 and carries the strerror text in error.
 */
#include "support/pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace support {

bool make_raw(int fd, const RawSettings& settings) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    if (settings.local) tio.c_cflag |= CLOCAL | CREAD;
    // With B0, cfmakeraw keeps the rate that tcgetattr read.
    if (settings.speed != B0) cfsetspeed(&tio, settings.speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
    // The flush comes after the new settings are in place, so bytes queued under the old settings
    // are dropped too.
    if (settings.flush) tcflush(fd, TCIOFLUSH);
    return true;
}

int open_raw(const std::string& path, int extra_flags, const RawSettings& settings) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | extra_flags);
    // A descriptor that opens but refuses raw mode, such as one that is not a terminal, is closed
    // and reported as -1.
    if (fd >= 0 && !make_raw(fd, settings)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

PtyPair::PtyPair(const PtyOptions& options) {
    const int cloexec = options.close_on_exec ? O_CLOEXEC : 0;
    master = posix_openpt(O_RDWR | O_NOCTTY | cloexec);
    char path[256];
    // ptsname_r writes the slave's name into path only after grant and unlock have succeeded, and
    // it fails rather than overrun the 256 bytes.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, path, sizeof path) != 0) {
        error = std::strerror(errno);
        close_master();
        return;
    }
    name = path;
    if (options.open_slave) {
        slave = open(path, O_RDWR | O_NOCTTY | cloexec);
        if (slave < 0 || (options.raw && !make_raw(slave))) {
            error = std::strerror(errno);
            name.clear();
            close_slave();
            close_master();
            return;
        }
    } else if (options.raw) {
        // The master side carries the pair's settings as well.
        make_raw(master);
    }
    // Nonblocking is set last, on a pair that is already complete.
    if (options.nonblocking_master) set_nonblocking(master);
}

PtyPair::~PtyPair() {
    close_slave();
    close_master();
}

void PtyPair::close_master() {
    if (master >= 0) close(master);
    master = -1;
}

void PtyPair::close_slave() {
    if (slave >= 0) close(slave);
    slave = -1;
}

} // namespace support
