// The terminal settings of a serial device: line format and rate through
// termios2, which takes any rate (glibc's cfsetspeed refuses rates such as 2
// bit/s). Kept apart from <termios.h>, whose struct termios clashes with the
// kernel's.
#pragma once

#include <cstdint>

// Remembers the device's present settings for tty_restore. Gives false with
// errno set when fd is not a terminal.
bool tty_save(int fd);
// Raw 8N1, receiver on, modem lines ignored, no flow control, VMIN 1 VTIME 0,
// and the rate. Gives the rate the device reports back, or 0 with errno set.
uint32_t tty_set_raw(int fd, uint32_t rate);
// Puts back the settings that tty_save remembered.
void tty_restore(int fd);
