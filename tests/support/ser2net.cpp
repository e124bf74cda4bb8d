/*
 * Starts ser2net as a child process serving a device on a loopback TCP port, then waits for that
 * port to listen. start_ser2net picks the port with free_port, builds the whole configuration on
 * the command line, spawns the program and polls listening. The port stays 0 in the result unless
 * the child is running and the listener appeared.
 */
#include "support/ser2net.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace support {

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel choose a port, and getsockname reads the chosen port back
    // before the socket is closed.
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    close(s);
    return ntohs(address.sin_port);
}

bool listening(int port, double bound_s) {
    using Clock = std::chrono::steady_clock;
    char local[32];
    // This is the local-address field as /proc/net/tcp writes it: the loopback address in the
    // kernel's hex form, then the port as four hex digits. For example, port 5000 gives
    // 0100007F:1388.
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(bound_s));
    while (Clock::now() < end) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, address, remote, state;
            fields >> slot >> address >> remote >> state;
            // Only a socket in the listening state, 0A, counts; a socket merely bound to that
            // address does not.
            if (address == local && state == "0A") return true;
        }
        // The table is re-read every 10 ms until bound_s seconds of steady-clock time have passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string Ser2net::url(bool rfc2217) const {
    return std::string(rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port);
}

Ser2net start_ser2net(const Ser2netConfig& config) {
    Ser2net server;
    const int port = free_port();
    const std::string accepter =
        config.rfc2217 ? "telnet(rfc2217),tcp,127.0.0.1," : "tcp,127.0.0.1,";
    // Each -Y adds one line of ser2net's YAML configuration in order, so the indentation of the
    // later lines places them under the connection.
    std::vector<std::string> argv{config.program,
                                  "-n",
                                  "-u",
                                  "-P",
                                  (config.dir / "ser2net.pid").string(),
                                  "-Y",
                                  "connection: &c1",
                                  "-Y",
                                  "  accepter: " + accepter + std::to_string(port),
                                  "-Y",
                                  "  connector: serialdev," + config.device + ",115200n81,local"};
    // The options lines are added only when chardelay holds a value, true or false.
    if (config.chardelay) {
        argv.insert(argv.end(),
                    {"-Y", "  options:", "-Y",
                     std::string("    chardelay: ") + (*config.chardelay ? "true" : "false")});
    }
    server.process = spawn(argv, config.dir, config.log);
    // A child that has already exited, or a port not listening within 5 s, leaves port at 0.
    if (server.process.running() && listening(port, 5)) server.port = port;
    return server;
}

} // namespace support
