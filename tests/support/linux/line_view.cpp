/*
 * Reads a tty's settings through the TCGETS2 ioctl, rates included as plain numbers, into a
 * LineView; a failed ioctl returns the all-zero view.
 */
#include "support/linux/line_view.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

LineView read_line_view(int fd) {
    struct termios2 settings {};
    LineView view;
    if (ioctl(fd, TCGETS2, &settings) != 0) return view;
    view.iflag = settings.c_iflag;
    view.oflag = settings.c_oflag;
    view.cflag = settings.c_cflag;
    view.lflag = settings.c_lflag;
    view.ispeed = settings.c_ispeed;
    view.ospeed = settings.c_ospeed;
    view.vmin = settings.c_cc[VMIN];
    view.vtime = settings.c_cc[VTIME];
    return view;
}
