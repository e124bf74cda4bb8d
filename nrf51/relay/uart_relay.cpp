// uart-relay: the serial line between a host program and a UART that takes
// bytes as fast as they come, such as the pty of an emulated microcontroller.
// The emulator hands every byte over at once, so a host that runs ahead of
// the wire, or that expects its bytes back on a one-wire line, would never
// notice. The relay gives every byte 10 bit times at the line rate, in each
// direction, and can join the two directions into one wire (the host hears
// its own bytes) or flip one byte on its way to the target.
//
// It opens a new pty for the host, names it on its first line ("pty: PATH"),
// and runs until SIGINT, SIGTERM or SIGHUP, or until the target's side closes;
// then it prints what crossed the line as "key: value" lines.
#include "host_line.h"
#include "support/pty.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t BITS_PER_BYTE = 10;
// A receiver samples each bit in its middle, so a few percent of rate error
// still reads; more garbles every byte.
constexpr double RATE_TOLERANCE = 0.03;
// The relay looks at its clocks at most this often while bytes are on the
// wire, and hands over every byte whose frame has ended by then.
constexpr int64_t LOOK_INTERVAL_NS = 500'000;
// Bytes the host has not read, kept for it at most: the host may be gone.
constexpr size_t HOST_BACKLOG_LIMIT = 1 << 16;
constexpr uint8_t FLIP_MASK = 0x01;

struct Options {
    std::string device;
    uint32_t baud = 115200;
    bool one_wire = false;
    int64_t flip_at = -1;
    std::string target_log;
};

struct Frame {
    int64_t ends_ns;
    uint8_t byte;
};

// One direction of the line: frames on the wire, then bytes waiting for the
// receiving side's file to take them.
struct Wire {
    std::deque<Frame> frames;
    int64_t free_at_ns = 0;
    std::vector<uint8_t> out;
    uint64_t bytes = 0;
};

volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int sig) {
    stop_signal = sig;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void usage(FILE* out) {
    std::fputs("usage: uart-relay --device PATH [--baud RATE] [--one-wire] [--flip-byte N]\n"
               "                  [--target-log FILE]\n"
               "  --device PATH      the target's side: a pty such as an emulator's UART\n"
               "  --baud RATE        line rate; every byte takes 10 bit times (default 115200)\n"
               "  --one-wire         the host hears each of its bytes as its frame ends\n"
               "  --flip-byte N      flip the low bit of the host's byte N on its way to the\n"
               "                     target, counted from 0 at the first host byte after the\n"
               "                     target's first byte (the wake-up before it varies in length)\n"
               "  --target-log FILE  every byte the target sent, as it reached the host's side\n",
               out);
}

bool parse_number(const char* text, int64_t low, int64_t high, int64_t& value) {
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

bool parse_options(int argc, char** argv, Options& options) {
    enum { DEVICE = 1, BAUD, ONE_WIRE, FLIP_BYTE, TARGET_LOG, HELP };
    static const option long_options[] = {{"device", required_argument, nullptr, DEVICE},
                                          {"baud", required_argument, nullptr, BAUD},
                                          {"one-wire", no_argument, nullptr, ONE_WIRE},
                                          {"flip-byte", required_argument, nullptr, FLIP_BYTE},
                                          {"target-log", required_argument, nullptr, TARGET_LOG},
                                          {"help", no_argument, nullptr, HELP},
                                          {nullptr, 0, nullptr, 0}};
    int choice;
    int64_t number = 0;
    while ((choice = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        switch (choice) {
        case DEVICE:
            options.device = optarg;
            break;
        case BAUD:
            if (!parse_number(optarg, 2, 4'000'000, number)) {
                std::fprintf(stderr, "uart-relay: --baud %s: not a rate of 2 to 4000000\n", optarg);
                return false;
            }
            options.baud = static_cast<uint32_t>(number);
            break;
        case ONE_WIRE:
            options.one_wire = true;
            break;
        case FLIP_BYTE:
            if (!parse_number(optarg, 0, INT64_MAX, number)) {
                std::fprintf(stderr, "uart-relay: --flip-byte %s: not a byte position\n", optarg);
                return false;
            }
            options.flip_at = number;
            break;
        case TARGET_LOG:
            options.target_log = optarg;
            break;
        case HELP:
            usage(stdout);
            std::exit(0);
        default:
            usage(stderr);
            return false;
        }
    }
    if (optind < argc || options.device.empty()) {
        usage(stderr);
        return false;
    }
    return true;
}

bool make_raw(int fd) {
    return support::make_raw(fd, {.speed = B0, .local = true, .flush = false});
}

// Puts bytes on the wire one frame after another; a frame starts when its byte
// arrives or when the frame before it ends.
void put_on_wire(Wire& wire, const uint8_t* bytes, size_t count, int64_t now, int64_t frame_ns) {
    for (size_t i = 0; i < count; ++i) {
        wire.free_at_ns = std::max(wire.free_at_ns, now) + frame_ns;
        wire.frames.push_back({wire.free_at_ns, bytes[i]});
    }
}

// Writes what the file takes; false when the file is gone.
bool flush_out(int fd, std::vector<uint8_t>& out) {
    while (!out.empty()) {
        ssize_t n = write(fd, out.data(), out.size());
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        out.erase(out.begin(), out.begin() + n);
    }
    return true;
}

struct Relay {
    Options options;
    int host = -1;       // pty master; the host program opens its slave
    int host_slave = -1; // kept open, so that the host closing its side is no hang-up
    int target = -1;
    FILE* target_log = nullptr;
    int64_t frame_ns = 0;
    Wire to_target;
    Wire to_host;
    bool target_spoke = false;
    int64_t host_bytes_after_answer = 0;
    std::string flipped = "none";
    uint64_t echoed = 0;
    uint64_t wrong_line_bytes = 0;
    uint32_t host_baud = 0;
    uint64_t host_bytes_dropped = 0;
};

void check_host_line(Relay& relay, size_t count) {
    HostLine line = read_host_line(relay.host);
    relay.host_baud = line.baud;
    double ratio = static_cast<double>(line.baud) / relay.options.baud;
    if (!line.eight_data_bits || line.parity || line.bits_per_byte != BITS_PER_BYTE ||
        ratio < 1 - RATE_TOLERANCE || ratio > 1 + RATE_TOLERANCE)
        relay.wrong_line_bytes += count;
}

void to_host_out(Relay& relay, uint8_t byte) {
    if (relay.to_host.out.size() < HOST_BACKLOG_LIMIT)
        relay.to_host.out.push_back(byte);
    else
        ++relay.host_bytes_dropped;
}

// Hands over every byte whose frame has ended.
void end_frames(Relay& relay, int64_t now) {
    while (!relay.to_target.frames.empty() && relay.to_target.frames.front().ends_ns <= now) {
        uint8_t byte = relay.to_target.frames.front().byte;
        relay.to_target.frames.pop_front();
        ++relay.to_target.bytes;
        if (relay.options.one_wire) {
            to_host_out(relay, byte);
            ++relay.echoed;
        }
        if (relay.target_spoke) {
            if (relay.host_bytes_after_answer == relay.options.flip_at) {
                uint8_t flipped = byte ^ FLIP_MASK;
                char text[64];
                std::snprintf(text, sizeof text, "host byte %lld: %02X -> %02X",
                              static_cast<long long>(relay.host_bytes_after_answer), byte, flipped);
                relay.flipped = text;
                byte = flipped;
            }
            ++relay.host_bytes_after_answer;
        }
        relay.to_target.out.push_back(byte);
    }
    while (!relay.to_host.frames.empty() && relay.to_host.frames.front().ends_ns <= now) {
        uint8_t byte = relay.to_host.frames.front().byte;
        relay.to_host.frames.pop_front();
        ++relay.to_host.bytes;
        relay.target_spoke = true;
        if (relay.target_log) std::fputc(byte, relay.target_log);
        to_host_out(relay, byte);
    }
    if (relay.target_log) std::fflush(relay.target_log);
}

// Reads what the file has; false when its other side is gone.
bool read_into(int fd, Relay& relay, Wire& wire, bool from_host) {
    uint8_t buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (from_host) check_host_line(relay, static_cast<size_t>(n));
            put_on_wire(wire, buffer, static_cast<size_t>(n), now_ns(), relay.frame_ns);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false; // 0 or EIO: hung up
    }
}

const char* run(Relay& relay) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&blocked, sig);
    sigset_t unblocked;
    sigprocmask(SIG_BLOCK, &blocked, &unblocked);
    sigdelset(&unblocked, SIGINT);
    sigdelset(&unblocked, SIGTERM);
    sigdelset(&unblocked, SIGHUP);

    while (!stop_signal) {
        int64_t now = now_ns();
        end_frames(relay, now);
        if (!flush_out(relay.target, relay.to_target.out)) return "the target's side closed";
        flush_out(relay.host, relay.to_host.out);

        pollfd fds[2] = {{relay.host, POLLIN, 0}, {relay.target, POLLIN, 0}};
        if (!relay.to_host.out.empty()) fds[0].events |= POLLOUT;
        if (!relay.to_target.out.empty()) fds[1].events |= POLLOUT;
        int64_t next = INT64_MAX;
        for (const Wire* wire : {&relay.to_target, &relay.to_host})
            if (!wire->frames.empty()) next = std::min(next, wire->frames.front().ends_ns);
        timespec wait{};
        timespec* timeout = nullptr;
        if (next != INT64_MAX) {
            int64_t ns = std::max(next - now, LOOK_INTERVAL_NS);
            wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout = &wait;
        }
        if (ppoll(fds, 2, timeout, &unblocked) < 0) {
            if (errno == EINTR) continue;
            return "poll failed";
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
            !read_into(relay.target, relay, relay.to_host, false))
            return "the target's side closed";
        if (fds[0].revents & POLLIN) read_into(relay.host, relay, relay.to_target, true);
    }
    return stop_signal == SIGHUP ? "SIGHUP" : stop_signal == SIGINT ? "SIGINT" : "SIGTERM";
}

} // namespace

int main(int argc, char** argv) {
    Relay relay;
    if (!parse_options(argc, argv, relay.options)) return 1;
    relay.frame_ns = static_cast<int64_t>(BITS_PER_BYTE) * 1'000'000'000 / relay.options.baud;

    relay.target = open(relay.options.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (relay.target < 0 || !make_raw(relay.target)) {
        std::fprintf(stderr, "uart-relay: cannot use %s: %s\n", relay.options.device.c_str(),
                     std::strerror(errno));
        return 1;
    }
    support::PtyPair host_line(
        {.raw = false, .open_slave = true, .nonblocking_master = true, .close_on_exec = false});
    if (!host_line.ok() ||
        !support::make_raw(host_line.slave, {.speed = B115200, .local = true, .flush = false})) {
        std::fprintf(stderr, "uart-relay: cannot make a pty for the host: %s\n",
                     host_line.ok() ? std::strerror(errno) : host_line.error.c_str());
        return 1;
    }
    relay.host = host_line.master;
    relay.host_slave = host_line.slave;
    const char* name = host_line.name.c_str();
    if (!relay.options.target_log.empty()) {
        relay.target_log = std::fopen(relay.options.target_log.c_str(), "wb");
        if (!relay.target_log) {
            std::fprintf(stderr, "uart-relay: cannot write %s: %s\n",
                         relay.options.target_log.c_str(), std::strerror(errno));
            return 1;
        }
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);

    std::printf("pty: %s\n", name);
    std::fflush(stdout);
    int64_t start = now_ns();
    const char* end = run(relay);

    std::printf("end: %s\n", end);
    std::printf("host-bytes: %llu\n", static_cast<unsigned long long>(relay.to_target.bytes));
    std::printf("target-bytes: %llu\n", static_cast<unsigned long long>(relay.to_host.bytes));
    std::printf("echoed-bytes: %llu\n", static_cast<unsigned long long>(relay.echoed));
    std::printf("flipped: %s\n", relay.flipped.c_str());
    std::printf("host-baud: %u\n", relay.host_baud);
    std::printf("wrong-line-bytes: %llu\n",
                static_cast<unsigned long long>(relay.wrong_line_bytes));
    std::printf("bytes-the-host-never-read: %llu\n",
                static_cast<unsigned long long>(relay.host_bytes_dropped));
    std::printf("seconds: %.3f\n", static_cast<double>(now_ns() - start) / 1e9);
    if (relay.target_log) std::fclose(relay.target_log);
    return 0;
}
