// A serial server's port through Telnet with the COM port option (RFC 2217):
// the line's settings, modem lines and purges go to the server, every 0xFF
// of the line is doubled on the way out and undoubled on the way in.
#pragma once

#include "port/port.h"

#include <cstdint>
#include <memory>
#include <string>

// rfc2217://HOST:PORT: connects and has the server accept the option, both
// within the connect time.
PortOpen open_rfc2217_port(const std::string& address);

// The option negotiated over a byte stream that is already open, by the
// monotonic deadline; now is the clock.
PortOpen start_rfc2217(std::unique_ptr<Port> stream, int64_t deadline_ns, int64_t (*now)());
