// Kept apart because <asm/termbits.h>, which has termios2 for rates of any
// value, cannot share a file with <termios.h>.
#include "host_line.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

HostLine read_host_line(int master_fd) {
    HostLine line;
    struct termios2 settings {};
    if (ioctl(master_fd, TCGETS2, &settings) != 0) return line;
    line.baud = settings.c_ospeed;
    line.eight_data_bits = (settings.c_cflag & CSIZE) == CS8;
    line.parity = (settings.c_cflag & PARENB) != 0;
    line.bits_per_byte = 1 +
                         ((settings.c_cflag & CSIZE) == CS8   ? 8
                          : (settings.c_cflag & CSIZE) == CS7 ? 7
                          : (settings.c_cflag & CSIZE) == CS6 ? 6
                                                              : 5) +
                         (line.parity ? 1 : 0) + ((settings.c_cflag & CSTOPB) ? 2 : 1);
    return line;
}
