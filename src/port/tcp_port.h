// A TCP connection to a serial server, as a port: the line's bytes as they
// are. The server owns the line's settings: configure() only drops what has
// come in, and there are no modem lines.
#pragma once

#include "port/port.h"

#include <cstdint>
#include <string>

// How long resolving the host and connecting may take together.
constexpr int64_t TCP_CONNECT_NS = 5'000'000'000;

// HOST:PORT, HOST a name, an IPv4 address or an IPv6 address in brackets.
// Gives false when the text is not of that form.
bool split_host_port(const std::string& address, std::string& host, std::string& port);

// Connects to address (HOST:PORT) by the monotonic deadline, with
// TCP_NODELAY. name is what messages show: "tcp://host:4000".
PortOpen open_tcp_stream(const std::string& name, const std::string& address, int64_t deadline_ns);

// tcp://HOST:PORT: the raw byte stream.
PortOpen open_tcp_port(const std::string& address);
