// The host's line settings, as the host program set them on the pty's slave side.
#pragma once

#include <cstdint>

struct HostLine {
    uint32_t baud = 0; // 0 when the settings could not be read
    uint32_t bits_per_byte = 10;
    bool eight_data_bits = true;
    bool parity = false;
};

// Works on the master side: mode ioctls on a pty master act on its slave.
HostLine read_host_line(int master_fd);
