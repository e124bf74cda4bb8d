// Prints a serial device's settings and serial flags on one line, so that the
// guest tests can compare them before and after a run of flashwire:
//   port-state DEVICE
// flags=... iflag=... oflag=... cflag=... lflag=... ispeed=... ospeed=... cc=...
// Opening the device is the kernel's own open, with what it does to the modem
// lines: the tests call this outside the runs whose lines they look at.
#include <asm/termbits.h>
#include <cstdio>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: port-state DEVICE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios2 settings{};
    serial_struct serial{};
    if (fd < 0 || ioctl(fd, TCGETS2, &settings) != 0 || ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("flags=%#x iflag=%#x oflag=%#x cflag=%#x lflag=%#x ispeed=%u ospeed=%u cc=",
                serial.flags, settings.c_iflag, settings.c_oflag, settings.c_cflag,
                settings.c_lflag, settings.c_ispeed, settings.c_ospeed);
    for (cc_t c : settings.c_cc)
        std::printf("%02x", c);
    std::printf("\n");
    close(fd);
    return 0;
}
