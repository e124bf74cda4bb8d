#include "port/open_port.h"

#include "port/rfc2217_port.h"
#include "port/serial_port.h"
#include "port/tcp_port.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// A transport: the prefix of the names it takes, and how it opens what
// follows the prefix. A name with no prefix of the table is a serial device.
struct Transport {
    std::string_view prefix;
    PortOpen (*open)(const std::string& address);
};

constexpr Transport TRANSPORTS[] = {
    {"tcp://", open_tcp_port},
    {"rfc2217://", open_rfc2217_port},
};

} // namespace

PortOpen open_port(int com_number) {
    const std::string variable = "FLASHWIRE_COM" + std::to_string(com_number);
    const char* chosen = std::getenv(variable.c_str());
    const std::string name = chosen != nullptr ? chosen : "";
    for (const Transport& transport : TRANSPORTS) {
        if (name.starts_with(transport.prefix))
            return transport.open(name.substr(transport.prefix.size()));
    }
    return open_serial_port(com_number, name);
}
