// flashwire's network ports against a real serial server: ser2net serves
// flashwire-target's pseudo-terminal on 127.0.0.1, raw and with RFC 2217.
// A small server of the test's own plays what ser2net will not do on
// demand. Loopback only; every wait is bounded.
#include "support/child_process.h"
#include "support/files.h"
#include "support/pty.h"
#include "support/ser2net.h"
#include "support/serial_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using support::awkward_image;
using support::Bytes;
using support::free_port;

constexpr size_t FLASH_SIZE = 32256; // the emulated target's default

fs::path fresh_dir(const std::string& name) {
    fs::path dir = fs::path(NETWORK_TESTS_TMP) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

struct FlashwireRun {
    int exit_code;
    std::string console;
    double seconds;
};

FlashwireRun run_flashwire(const fs::path& dir, const std::string& port_name,
                           const std::vector<std::string>& options,
                           std::vector<std::string> environment = {}) {
    environment.push_back("FLASHWIRE_COM1=" + port_name);
    std::vector<std::string> argv{FLASHWIRE_BIN};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto start = Clock::now();
    support::Child flashwire = support::spawn(argv, dir, dir / "console.txt", environment);
    const int code = support::wait_for(flashwire, 60);
    return {code, support::read_file(dir / "console.txt"),
            std::chrono::duration<double>(Clock::now() - start).count()};
}

struct ProgramCase {
    const char* name;
    bool rfc2217;
    bool one_wire;
    uint32_t rate;
};

void PrintTo(const ProgramCase& c, std::ostream* out) {
    *out << c.name;
}

class ThroughSer2net : public testing::TestWithParam<ProgramCase> {};

// Program and verify an image of 0xFF and 0xA5 runs; the flash as the target
// dumps it must be the image byte for byte.
TEST_P(ThroughSer2net, ProgramsAndVerifiesAndTheFlashMatches) {
    const ProgramCase& c = GetParam();
    const fs::path dir = fresh_dir(c.name);
    std::vector<std::string> target_options{"--baud", std::to_string(c.rate)};
    if (c.one_wire) target_options.push_back("--one-wire");
    support::SerialServer server(dir, SER2NET_BIN, FLASHWIRE_TARGET_BIN, c.rfc2217, target_options);
    ASSERT_FALSE(server.pty.empty()) << support::read_file(dir / "target.txt");
    ASSERT_NE(server.port, 0) << support::read_file(dir / "ser2net.txt");

    const Bytes image = awkward_image(2048);
    support::write_hex(dir / "image.hex", image);
    const std::string name =
        std::string(c.rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(server.port);
    const FlashwireRun run =
        run_flashwire(dir, name, {"/B" + std::to_string(c.rate), "/Pimage.hex", "/Vimage.hex"},
                      {"FLASHWIRE_RESET=both:20"});
    EXPECT_EQ(run.exit_code, 0) << run.console;
    // Only RFC 2217 sets the line: the rate flashwire asked for, read while
    // the target still holds its side.
    if (c.rfc2217) {
        EXPECT_EQ(server.pty_rate(), c.rate);
    }
    EXPECT_NE(run.console.find(c.one_wire ? "Connected (One wire)" : "Connected\n"),
              std::string::npos)
        << run.console;
    EXPECT_NE(run.console.find("CRC: o.k."), std::string::npos) << run.console;
    // The reset pulse goes through an RFC 2217 server; raw TCP has no modem lines.
    const size_t warning = run.console.find(name + " has no modem lines: FLASHWIRE_RESET ignored");
    EXPECT_EQ(warning != std::string::npos, !c.rfc2217) << run.console;
    EXPECT_EQ(support::wait_for(server.target, 10), 0) << support::read_file(dir / "target.txt");

    const std::string dump = support::read_file(dir / "flash.bin");
    Bytes expected = image;
    expected.resize(FLASH_SIZE, 0xFF);
    EXPECT_TRUE(Bytes(dump.begin(), dump.end()) == expected) << "flash dump " << dir / "flash.bin";
}

const ProgramCase PROGRAM_CASES[] = {
    {"raw_two_wire", false, false, 115200},
    {"raw_one_wire", false, true, 115200},
    {"rfc2217_two_wire", true, false, 115200},
    {"rfc2217_one_wire", true, true, 38400},
};

INSTANTIATE_TEST_SUITE_P(Modes, ThroughSer2net, testing::ValuesIn(PROGRAM_CASES),
                         [](const testing::TestParamInfo<ProgramCase>& info) {
                             return std::string(info.param.name);
                         });

// The failures end the run with one line that starts with the address and
// names the reason, exit code 1, within 6 s.
void expect_one_line_failure(const FlashwireRun& run, const std::string& line_start) {
    EXPECT_EQ(run.exit_code, 1) << run.console;
    EXPECT_LT(run.seconds, 6.0) << run.console;
    const size_t at = run.console.find("\n" + line_start);
    ASSERT_NE(at, std::string::npos) << run.console;
    // The line ends the output.
    EXPECT_EQ(run.console.find('\n', at + 1), run.console.size() - 1) << run.console;
}

// True when this machine has an IPv6 loopback to bind to.
bool ipv6_loopback() {
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound =
        s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (s >= 0) close(s);
    return bound;
}

// A listener whose queue is full: the kernel drops the next connection's
// SYN, so that a connect neither succeeds nor fails.
struct FullListener {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    std::vector<int> queued;
    int port = 0;

    FullListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        listen(listener, 0);
        for (int i = 0; i < 3; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            queued.push_back(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~FullListener() {
        for (int s : queued)
            close(s);
        close(listener);
    }
};

TEST(NetworkFailures, RefusedPortUnknownHostAndAConnectThatNeverEnds) {
    const fs::path dir = fresh_dir("connect_failures");
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(free_port());
    expect_one_line_failure(run_flashwire(dir, refused, {}),
                            "Cannot open " + refused + ": Connection refused\n");
    const std::string unknown = "rfc2217://flashwire-test-host.invalid:2217";
    expect_one_line_failure(run_flashwire(dir, unknown, {}),
                            "Cannot open " + unknown +
                                ": cannot resolve flashwire-test-host.invalid: ");
    // An IPv6 address goes in brackets.
    if (ipv6_loopback()) {
        const std::string refused6 = "tcp://[::1]:" + std::to_string(free_port());
        expect_one_line_failure(run_flashwire(dir, refused6, {}),
                                "Cannot open " + refused6 + ": Connection refused\n");
    }
    FullListener full;
    const std::string hanging = "tcp://127.0.0.1:" + std::to_string(full.port);
    expect_one_line_failure(run_flashwire(dir, hanging, {}),
                            "Cannot open " + hanging + ": no connection within 5 s\n");
}

// ser2net ends in the middle of the transfer: the connection is lost as a
// device that vanishes is.
TEST(NetworkFailures, ServerStoppedMidTransfer) {
    const fs::path dir = fresh_dir("server_stopped");
    support::SerialServer server(dir, SER2NET_BIN, FLASHWIRE_TARGET_BIN, false, {"--baud", "9600"});
    ASSERT_NE(server.port, 0) << support::read_file(dir / "ser2net.txt");
    support::write_hex(dir / "image.hex", awkward_image(8192));
    const std::string name = "tcp://127.0.0.1:" + std::to_string(server.port);
    support::Child flashwire = support::spawn({FLASHWIRE_BIN, "/B9600", "/Pimage.hex"}, dir,
                                              dir / "console.txt", {"FLASHWIRE_COM1=" + name});
    ASSERT_TRUE(support::wait_for_text(dir / "console.txt", "Program image.hex", 10))
        << support::read_file(dir / "console.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(server.ser2net.pid, SIGTERM);
    const auto stopped = Clock::now();
    const int code = support::wait_for(flashwire, 10);
    const double seconds = std::chrono::duration<double>(Clock::now() - stopped).count();
    const std::string console = support::read_file(dir / "console.txt");
    EXPECT_EQ(code, 1) << console;
    EXPECT_LT(seconds, 6.0) << console;
    EXPECT_NE(console.find("\nLost connection to " + name + ": "), std::string::npos) << console;
}

// A socket listening on 127.0.0.1 for one connection, at a port that the
// system picks (given in port).
int listen_on_loopback(int& port) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    listen(listener, 1);
    return listener;
}

// The listener's first client; -1 when none came before the end or the stop.
int accept_first(int listener, const std::atomic<bool>& stop, Clock::time_point end) {
    int client = -1;
    while (client < 0 && !stop && Clock::now() < end) {
        pollfd in{listener, POLLIN, 0};
        if (poll(&in, 1, 20) == 1) client = accept(listener, nullptr, nullptr);
    }
    return client;
}

// What the test's own server does once a client connects.
enum class Behaviour {
    refuse_option, // IAC DONT COM-PORT-OPTION
    rate_3_percent_off,
    silent, // accepts the connection and says nothing
    flood,  // accepts the option, then floods the connection with negotiation and reads nothing
};

// One connection on 127.0.0.1, served on a thread for at most 10 s.
class ScriptedServer {
  public:
    explicit ScriptedServer(Behaviour behaviour) {
        listener = listen_on_loopback(port);
        worker = std::thread([this, behaviour] { serve(behaviour); });
    }
    ~ScriptedServer() {
        stop = true;
        worker.join();
        close(listener);
    }

    int port = 0;
    std::atomic<uint32_t> asked_rate{0};

  private:
    void serve(Behaviour behaviour) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        const int client = accept_first(listener, stop, end);
        if (client < 0) return;
        if (behaviour == Behaviour::refuse_option) send_bytes(client, {255, 254, 44});
        if (behaviour == Behaviour::rate_3_percent_off || behaviour == Behaviour::flood)
            send_bytes(client, {255, 253, 44});
        if (behaviour == Behaviour::flood) {
            flood(client, end);
            close(client);
            return;
        }
        Bytes heard;
        while (!stop && Clock::now() < end) {
            pollfd in{client, POLLIN, 0};
            if (poll(&in, 1, 20) != 1) continue;
            uint8_t buffer[512];
            ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            heard.insert(heard.end(), buffer, buffer + n);
            if (behaviour == Behaviour::rate_3_percent_off) answer_rate(client, heard);
        }
        close(client);
    }

    // SET-BAUDRATE (IAC SB 44 1 r r r r IAC SE) answered with the rate 3% up.
    void answer_rate(int client, Bytes& heard) {
        const Bytes start{255, 250, 44, 1};
        auto found = std::search(heard.begin(), heard.end(), start.begin(), start.end());
        if (heard.end() - found < 10) return;
        uint32_t rate = 0;
        for (int i = 4; i < 8; ++i)
            rate = rate << 8 | found[i];
        asked_rate = rate;
        const uint32_t off = rate + rate * 3 / 100;
        send_bytes(client, {255, 250, 44, 101, static_cast<uint8_t>(off >> 24),
                            static_cast<uint8_t>(off >> 16), static_cast<uint8_t>(off >> 8),
                            static_cast<uint8_t>(off), 255, 240});
        heard.clear();
    }

    // Requests for every option, both verbs, and subnegotiations that never
    // end, as fast as the client takes them, until it goes.
    void flood(int client, Clock::time_point end) {
        Bytes burst;
        for (int option = 0; option < 256; ++option) {
            const uint8_t o = static_cast<uint8_t>(option);
            burst.insert(burst.end(), {255, 253, o, 255, 251, o, 255, 250, 44, 101, o, 255, 255});
        }
        while (!stop && Clock::now() < end) {
            pollfd out{client, POLLOUT, 0};
            if (poll(&out, 1, 20) != 1) continue;
            if (send(client, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN)
                return;
        }
    }

    static void send_bytes(int client, const Bytes& bytes) {
        if (send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return;
    }

    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread worker;
};

TEST(NetworkFailures, ServersThatWillNotServe) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        std::string reason; // after "Cannot ... rfc2217://127.0.0.1:PORT"
    };
    const Case cases[] = {
        {"refused_option", Behaviour::refuse_option,
         ": the server refuses the COM port option (RFC 2217)"},
        {"rate_3_percent_off", Behaviour::rate_3_percent_off,
         " to 38400 bit/s: the device runs at 39552 bit/s"},
        {"silent", Behaviour::silent,
         ": the server does not answer the COM port option (RFC 2217) within 5 s"},
        {"flood", Behaviour::flood,
         " to 38400 bit/s: the server does not report the rate it has set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir(c.name);
        ScriptedServer server(c.behaviour);
        const std::string name = "rfc2217://127.0.0.1:" + std::to_string(server.port);
        const bool opens =
            c.behaviour == Behaviour::refuse_option || c.behaviour == Behaviour::silent;
        const std::string verb = opens ? "open" : "set";
        expect_one_line_failure(run_flashwire(dir, name, {"/B38400"}),
                                "Cannot " + verb + " " + name + c.reason + "\n");
    }
}

} // namespace

namespace {

// An RFC 2217 server of the test's own in front of flashwire-target's
// pseudo-terminal, which sends every doubled 0xFF of the line as two TCP
// segments: flashwire must put the halves together.
class SplittingBridge {
  public:
    explicit SplittingBridge(const std::string& pty) {
        device = support::open_raw(pty, O_NONBLOCK);
        listener = listen_on_loopback(port);
        worker = std::thread([this] { serve(); });
    }
    ~SplittingBridge() {
        stop = true;
        worker.join();
        close(listener);
        close(device);
    }

    int port = 0;
    std::atomic<int> split_pairs{0}; // doubled 0xFF sent in two segments

  private:
    void serve() {
        const auto end = Clock::now() + std::chrono::seconds(30);
        const int client = accept_first(listener, stop, end);
        if (client < 0) return;
        const int on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        send_all(client, {255, 253, 44});
        while (!stop && Clock::now() < end) {
            pollfd ready[2] = {{client, POLLIN, 0}, {device, POLLIN, 0}};
            if (poll(ready, 2, 20) <= 0) continue;
            uint8_t buffer[512];
            if (ready[0].revents != 0) {
                ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                from_client(client, buffer, static_cast<size_t>(n));
            }
            if (ready[1].revents & POLLIN) {
                ssize_t n = read(device, buffer, sizeof buffer);
                for (ssize_t i = 0; i < n; ++i) {
                    send_all(client, {buffer[i]});
                    if (buffer[i] != 255) continue;
                    // The second half on its own, once the first has surely been read.
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                    send_all(client, {255});
                    ++split_pairs;
                }
            }
        }
        close(client);
    }

    // Telnet from the client: the line's bytes (0xFF undoubled) to the
    // device, SET-BAUDRATE answered with the rate asked for, the rest dropped.
    void from_client(int client, const uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const uint8_t byte = bytes[i];
            switch (state) {
            case State::data:
                if (byte == 255)
                    state = State::command;
                else
                    to_device(byte);
                break;
            case State::command:
                state = byte == 255   ? (to_device(255), State::data)
                        : byte == 250 ? (subnegotiation.clear(), State::subnegotiation)
                        : byte >= 251 ? State::option
                                      : State::data;
                break;
            case State::option:
                state = State::data;
                break;
            case State::subnegotiation:
                if (byte == 255)
                    state = State::subnegotiation_command;
                else
                    subnegotiation.push_back(byte);
                break;
            case State::subnegotiation_command:
                if (byte == 255) {
                    subnegotiation.push_back(255);
                    state = State::subnegotiation;
                } else {
                    answer(client);
                    state = State::data;
                }
                break;
            }
        }
    }

    void answer(int client) {
        const Bytes& s = subnegotiation;
        if (s.size() != 6 || s[0] != 44 || s[1] != 1) return;
        Bytes reply{255, 250, 44, 101};
        for (int i = 2; i < 6; ++i) {
            reply.push_back(s[i]);
            if (s[i] == 255) reply.push_back(255);
        }
        reply.insert(reply.end(), {255, 240});
        send_all(client, reply);
    }

    void to_device(uint8_t byte) {
        for (int tries = 0; tries < 1000; ++tries) {
            if (write(device, &byte, 1) == 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static void send_all(int client, const Bytes& bytes) {
        if (send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return;
    }

    enum class State { data, command, option, subnegotiation, subnegotiation_command };
    State state = State::data;
    Bytes subnegotiation;
    int device = -1;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread worker;
};

// The target's answers carry 0xFF (its signature, its flash size), each
// doubled 0xFF arriving in two TCP segments; the image is 0xFF and 0xA5 runs.
TEST(Rfc2217, DoubledFfSplitAcrossSegmentsProgramsAndVerifies) {
    const fs::path dir = fresh_dir("split_ff");
    support::Child target =
        support::spawn({FLASHWIRE_TARGET_BIN, "--flash-out", (dir / "flash.bin").string(),
                        "--signature=FF95FF", "--flash-size=65535"},
                       dir, dir / "target.txt");
    const std::string pty = support::announced_port(dir / "target.txt");
    ASSERT_FALSE(pty.empty()) << support::read_file(dir / "target.txt");
    SplittingBridge bridge(pty);
    const Bytes image = awkward_image(1024);
    support::write_hex(dir / "image.hex", image);
    const std::string name = "rfc2217://127.0.0.1:" + std::to_string(bridge.port);
    const FlashwireRun run = run_flashwire(dir, name, {"/Pimage.hex", "/Vimage.hex"});
    EXPECT_EQ(run.exit_code, 0) << run.console;
    EXPECT_NE(run.console.find("Target: FF95FF"), std::string::npos) << run.console;
    EXPECT_NE(run.console.find("Size available: 65535 Byte"), std::string::npos) << run.console;
    EXPECT_NE(run.console.find("CRC: o.k."), std::string::npos) << run.console;
    EXPECT_GE(bridge.split_pairs, 4);
    EXPECT_EQ(support::wait_for(target, 10), 0) << support::read_file(dir / "target.txt");
    const std::string dump = support::read_file(dir / "flash.bin");
    Bytes expected = image;
    expected.resize(65535, 0xFF);
    EXPECT_TRUE(Bytes(dump.begin(), dump.end()) == expected) << "flash dump " << dir / "flash.bin";
}

} // namespace
