// The tty that flashwire-target serves: a new pseudo-terminal whose other side
// the host opens, or a serial device given by its path.
//
// Its set-up is the tool's own and not the host's port code: the target is a
// peer written from the wire protocol and shares nothing with the host that it
// stands in for. A set-up of its own, through <termios.h> where the host uses
// the kernel's termios2, is how a flag that the host's set-up leaves on (a
// byte translated, a flow control byte swallowed) shows as a fault on a
// device-to-device run instead of being made on both ends alike. It also keeps
// the tool's own rule for devices, standard rates only, and none of the
// host's saved settings for the restore at exit.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <string>

struct PeerTty {
    int fd = -1;
    int held_slave = -1; // our own hold on the pty until the host has spoken
    std::string path;
    bool pty = false;
};

// A new pseudo-terminal, raw; the rate is only recorded, the line model paces
// the bytes. The message says what failed, with the system's reason.
ResultWith<PeerTty> open_pty(uint32_t rate);
// The serial device, raw 8N1 at a standard rate, what it had received dropped.
ResultWith<PeerTty> open_device(const std::string& path, uint32_t rate);
// Lets go of our hold on the pty once the host has spoken.
void release_held_slave(PeerTty& tty);
void close_peer_tty(PeerTty& tty);

// What failed, with the system's reason (errno) after it.
Result<> os_failure(const std::string& what);
