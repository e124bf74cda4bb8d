#include "port/tcp_port.h"
#include "port/tcp_connect.h"

#include "platform/clock.h"

bool split_host_port(const std::string& address, std::string& host, std::string& port) {
    // The last colon splits, so "[::1]:4000" gives host "[::1]" and port "4000"; a text that
    // starts with the colon has no host and is refused.
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.front() == '[') {
        // "[]" and an unclosed bracket are refused; only what lies between the brackets is kept.
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false; // an IPv6 address goes in brackets
    }
    // At most five digits keeps std::stoul in range, so it cannot throw; "0" and "70000" pass this
    // test and fail the range check below.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long number = std::stoul(port);
    return number >= 1 && number <= 65535;
}

PortOpen open_tcp_port(const std::string& address) {
    return open_tcp_stream("tcp://" + address, address, monotonic_ns() + TCP_CONNECT_NS);
}

PortOpen open_tcp_stream(const std::string& name, const std::string& address, int64_t deadline_ns) {
    const std::string cannot_open = "Cannot open " + name + ": ";
    std::string host, port;
    if (!split_host_port(address, host, port))
        return failed_with(cannot_open +
                           "not an address of the form HOST:PORT ([HOST]:PORT for IPv6)");
    const Result<> started = start_sockets();
    if (!started.ok()) return failed_with(cannot_open + started.message);
    const ResultWith<std::shared_ptr<NameLookup>> lookup = look_up_name(host, port, deadline_ns);
    if (!lookup.ok()) return failed_with(cannot_open + lookup.message);
    // The addresses in the order the lookup gives them; the deadline is
    // shared, so one that passes it leaves no time for the next.
    std::string reason;
    for (const addrinfo* candidate = lookup.value->found; candidate != nullptr;
         candidate = candidate->ai_next) {
        ResultWith<std::unique_ptr<Port>, AddressConnect> connected =
            connect_address(*candidate, name, deadline_ns);
        if (connected.ok()) return PortOpen(std::move(connected.value));
        if (connected.status == AddressConnect::timed_out)
            return failed_with(cannot_open + "no connection within 5 s");
        reason = connected.message;
    }
    return failed_with(cannot_open + reason);
}
