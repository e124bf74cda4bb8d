/*
 * Stands up a serial line reachable over TCP for network tests: a target program announces a
 * pseudo-terminal, and ser2net serves that pty on a free loopback port, optionally with RFC 2217.
 * The constructor does these steps in order. It stops before ser2net when no pty is announced, and
 * it sets port to 0 when ser2net never starts listening.
 */
#include "network/serial_server.h"

#include <arpa/inet.h>
#include <asm/termbits.h>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace network {

namespace {

using Clock = std::chrono::steady_clock;

// True once something listens on 127.0.0.1:port, seen in /proc so that no
// connection is made (ser2net opens the device for each connection).
bool listening(int port, double seconds) {
    // The table writes loopback port 4660 (0x1234) as "0100007F:1234", and state 0A marks a
    // listening socket.
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, address, remote, state;
            fields >> slot >> address >> remote >> state;
            if (address == local && state == "0A") return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back before the
// socket is closed.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    close(s);
    return ntohs(address.sin_port);
}

// Bytes run in blocks of 7 that cycle through 0xFF, 0xA5, the index's low byte and 0xFF again, and
// every 13th index is forced to 0xA5. For example, index 14 holds 0x0E, while index 26 falls in a
// 0xFF block but holds 0xA5.
e2e::Bytes awkward_image(size_t size) {
    e2e::Bytes image(size);
    for (size_t i = 0; i < size; ++i) {
        const size_t run = i / 7 % 4;
        image[i] = run == 0 ? 0xFF : run == 1 ? 0xA5 : run == 2 ? static_cast<uint8_t>(i) : 0xFF;
        if (i % 13 == 0) image[i] = 0xA5;
    }
    return image;
}

SerialServer::SerialServer(const std::filesystem::path& dir_in, const std::string& ser2net_bin,
                           const std::string& target_bin, bool rfc2217,
                           const std::vector<std::string>& target_options)
    : dir(dir_in) {
    std::vector<std::string> argv{target_bin, "--flash-out", (dir / "flash.bin").string()};
    argv.insert(argv.end(), target_options.begin(), target_options.end());
    target = e2e::spawn(argv, dir, dir / "target.txt");
    pty = e2e::announced_port(dir / "target.txt");
    if (pty.empty()) return;
    // Held open for the object's life so that pty_rate can query the line; O_NOCTTY keeps the pty
    // from becoming this process's controlling terminal.
    held = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    port = free_port();
    const std::string accepter = rfc2217 ? "telnet(rfc2217),tcp,127.0.0.1," : "tcp,127.0.0.1,";
    ser2net = e2e::spawn({ser2net_bin, "-n", "-u", "-P", (dir / "ser2net.pid").string(), "-Y",
                          "connection: &c1", "-Y", "  accepter: " + accepter + std::to_string(port),
                          "-Y", "  connector: serialdev," + pty + ",115200n81,local"},
                         dir, dir / "ser2net.txt");
    // Waits up to 5 seconds for the listener; port 0 then tells callers that ser2net never came
    // up.
    if (!listening(port, 5)) port = 0;
}

SerialServer::~SerialServer() {
    if (held >= 0) close(held);
}

// termios2 carries the output rate as a plain number, such as 115200; the result is 0 when no pty
// is held or the query fails.
uint32_t SerialServer::pty_rate() const {
    termios2 settings{};
    if (held < 0 || ioctl(held, TCGETS2, &settings) != 0) return 0;
    return settings.c_ospeed;
}

} // namespace network
