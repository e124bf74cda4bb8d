// ser2net serving a pseudo-terminal on 127.0.0.1 at a free port, raw or with
// RFC 2217, for the network tests and the bench.
#pragma once

#include "support/child_process.h"

#include <filesystem>
#include <optional>
#include <string>

namespace support {

// A port of 127.0.0.1 that nothing listens on right now.
int free_port();
// True once something listens on 127.0.0.1:port, seen in /proc so that no
// connection is made (ser2net opens the device for each connection).
bool listening(int port, double bound_s);

struct Ser2netConfig {
    std::string program; // ser2net's path
    std::string device;  // the pseudo-terminal it serves, set to 115200n81, no modem lines
    bool rfc2217 = false;
    // Its character delay, which holds every byte back until the line has
    // been quiet; unset: ser2net's default.
    std::optional<bool> chardelay;
    std::filesystem::path dir; // its pid file; where it runs
    std::filesystem::path log;
};

struct Ser2net {
    Child process;
    int port = 0; // 0 when it did not listen within 5 s
    // The port's name for flashwire: tcp:// or rfc2217://127.0.0.1:port.
    std::string url(bool rfc2217) const;
};

Ser2net start_ser2net(const Ser2netConfig& config);

} // namespace support
