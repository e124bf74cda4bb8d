/*
 * Saves a serial device's termios2 settings into one file-wide copy, sets a raw line at any rate
 * through the kernel's termios2 ioctls, and writes the copy back. tty_restore does nothing unless
 * an earlier tty_save succeeded.
 */
#include "port/tty_settings_linux.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace {

struct termios2 saved_settings;
bool settings_saved = false;

} // namespace

bool tty_save(int fd) {
    if (ioctl(fd, TCGETS2, &saved_settings) != 0) return false;
    settings_saved = true;
    return true;
}

uint32_t tty_set_raw(int fd, uint32_t rate) {
    struct termios2 settings;
    if (ioctl(fd, TCGETS2, &settings) != 0) return 0;
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    // BOTHER makes the kernel take c_ospeed and c_ispeed as plain bit rates rather than B-codes.
    settings.c_cflag = CS8 | CREAD | CLOCAL | BOTHER;
    // Output and input rates are one: CIBAUD stays 0.
    settings.c_ospeed = rate;
    settings.c_ispeed = rate;
    for (auto& c : settings.c_cc)
        c = 0;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &settings) != 0) return 0;
    // Reading back gives the rate the driver actually kept.
    if (ioctl(fd, TCGETS2, &settings) != 0) return 0;
    return settings.c_ospeed;
}

void tty_restore(int fd) {
    if (settings_saved) ioctl(fd, TCSETS2, &saved_settings);
}
