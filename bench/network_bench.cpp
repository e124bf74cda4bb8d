#include "bench_parts.h"

#include "bench_processes.h"

#include "support/pty.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace fs = std::filesystem;

namespace {

// A TCP client of 127.0.0.1:port, its bytes sent at once; -1 when it cannot connect.
int connect_client(int port) {
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return client;
    close(client);
    return -1;
}

// count round trips of a byte through the client's connection, pause_s
// apart, after five that warm the path up; fewer when one does not come back.
std::vector<double> time_trips(int client, int count, double pause_s) {
    std::vector<double> trips;
    sleep_s(0.2); // ser2net opens the pty and says its Telnet options
    for (int i = 0; i < count + 5; ++i) {
        sleep_s(pause_s);
        // A letter: never a Telnet command, nor an option ser2net names.
        const uint8_t sent = static_cast<uint8_t>('A' + i % 26);
        const double start = now_s();
        if (send(client, &sent, 1, 0) != 1) break;
        bool back = false;
        while (!back) {
            pollfd in{client, POLLIN, 0};
            uint8_t buffer[64];
            ssize_t n = poll(&in, 1, 1000) == 1 ? recv(client, buffer, sizeof buffer, 0) : 0;
            if (n <= 0) break;
            back = std::find(buffer, buffer + n, sent) != buffer + n;
        }
        if (!back) break;
        if (i >= 5) trips.push_back(now_s() - start);
    }
    return trips;
}

// What ser2net adds to every block handshake: a byte from a TCP client
// through ser2net and a pty to an echoing process and back, count times,
// pause_s apart, beside the same through the pty alone (measure_round_trip).
void measure_network_round_trip(const std::string& transport, bool chardelay, int count,
                                double pause_s, const fs::path& work) {
    const std::string label =
        transport + (chardelay ? ", chardelay on (ser2net's default)" : ", chardelay off");
    support::PtyPair pty({.open_slave = false});
    if (!pty.ok()) {
        std::printf("  %s: no pty: %s\n", label.c_str(), pty.error.c_str());
        return;
    }
    support::Child echo = start_echo(pty.master);
    // The child holds the master; the pty lives as long as it does.
    pty.close_master();
    fs::path dir = work / ("round_trip_" + transport + (chardelay ? "_delay" : ""));
    fs::create_directories(dir);
    std::string name;
    support::Child server = start_ser2net(transport, pty.name, dir, name, chardelay);
    const int port = server.running() ? std::atoi(name.substr(name.rfind(':') + 1).c_str()) : 0;
    const int client = server.running() ? connect_client(port) : -1;
    std::vector<double> trips;
    if (client >= 0) {
        trips = time_trips(client, count, pause_s);
        close(client);
    }
    if (server.running()) {
        kill(server.pid, SIGTERM);
        wait_child(server, 5);
    }
    if (echo.running()) {
        kill(echo.pid, SIGKILL);
        wait_child(echo, 5);
    }
    if (trips.empty()) {
        std::printf("  %s: the round trip failed (is ser2net installed?)\n", label.c_str());
        return;
    }
    Spread spread = spread_of(trips);
    std::printf("  %s: %zu round trips %.0f ms apart: median %.0f us, mean %.0f us, 99th "
                "percentile %.0f us, longest %.1f ms\n",
                label.c_str(), trips.size(), pause_s * 1e3, spread.median * 1e6, spread.mean * 1e6,
                spread.p99 * 1e6, spread.longest * 1e3);
}

} // namespace

// The line through ser2net, raw and with RFC 2217, beside the pty itself at
// the same rates: the turns' medians tell the extra round trip per block.
bool run_network_table(const Programs& programs, int repeat, const fs::path& work, bool& missed) {
    std::vector<Case> cases;
    for (uint32_t rate : {115200u, 38400u}) {
        for (const char* transport : {"", "tcp", "rfc2217"}) {
            Case c;
            c.rate = rate;
            c.transport = transport;
            cases.push_back(c);
        }
    }
    std::printf("\nnetwork ports: through ser2net on 127.0.0.1, beside the pty itself\n");
    const bool ran = run_table(programs, cases, repeat, work, missed);
    std::printf("\nthe round trip of a byte: the pty alone, then a TCP client through ser2net\n");
    measure_round_trip(200, 0.02);
    for (const char* transport : {"tcp", "rfc2217"})
        for (bool chardelay : {true, false})
            measure_network_round_trip(transport, chardelay, 200, 0.02, work);
    return ran;
}

} // namespace bench
