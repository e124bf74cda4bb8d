// Each system's half of a TCP connection, which open_tcp_stream drives: the
// system's sockets started, and one of the server's addresses connected.
#pragma once

#include "base/result.h"
#include "port/name_lookup.h"
#include "port/port.h"

#include <cstdint>
#include <memory>
#include <string>

// Starts the system's sockets; fails with the reason.
Result<> start_sockets();

enum class AddressConnect { ok, timed_out, failed };
// Connects one address by the monotonic deadline, with TCP_NODELAY: the port
// named name; timed_out when the deadline passes first; failed with the
// system's words.
ResultWith<std::unique_ptr<Port>, AddressConnect>
connect_address(const addrinfo& address, const std::string& name, int64_t deadline_ns);
