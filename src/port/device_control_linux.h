// The calls with which the POSIX port sets up and puts back its device: its
// line settings, its modem lines and its serial flags. They go through this
// table so that a test can record what the port asks of a device (a pty has
// no modem lines and no serial flags to show it).
#pragma once

#include <cstdint>
#include <linux/serial.h>

struct PosixDeviceControl {
    // Remembers the device's settings for restore_settings; false with errno set.
    bool (*save_settings)(int fd);
    // Raw 8N1 at the rate; the rate the device reports back, or 0 with errno set.
    uint32_t (*set_raw)(int fd, uint32_t rate);
    void (*restore_settings)(int fd);
    // request is TIOCMBIS (raise) or TIOCMBIC (clear); lines TIOCM_DTR | TIOCM_RTS.
    int (*modem_lines)(int fd, unsigned long request, int lines);
    int (*get_serial)(int fd, serial_struct& serial);
    int (*set_serial)(int fd, const serial_struct& serial);
    // Waits until the transmitter itself has sent its last bit, for at most
    // bound_ms.
    void (*drain)(int fd, int bound_ms);
};

extern PosixDeviceControl posix_device_control;
