#include "fault_session.h"

#include "support/child_process.h"
#include "support/fd_io.h"
#include "support/pty.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using support::Bytes;

constexpr uint32_t FLASH_SIZE = 0x7E00; // flashwire-target's default

// A side of the relay: raw, and never blocking the relay's loop.
void make_raw(int fd) {
    support::make_raw(fd);
    support::set_nonblocking(fd);
}

// Writes everything; false when the other side is gone or takes nothing for a second.
bool write_all(int fd, const uint8_t* bytes, size_t count) {
    return support::write_all(fd, bytes, count, 1.0);
}

std::string last_line(const std::string& console) {
    std::string text = console;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    size_t at = text.rfind('\n');
    std::string line = at == std::string::npos ? text : text.substr(at + 1);
    // The progress line ends after its last backspace.
    if (size_t b = line.rfind('\b'); b != std::string::npos) line = line.substr(b + 1);
    return line;
}

// The relay's state for one session.
struct Relay {
    Fault fault;
    pid_t target_pid = -1;
    int host_side = -1;   // master of the host's pty
    int target_side = -1; // the target's pty, as its host would open it
    uint32_t host_bytes = 0;
    uint32_t reply_bytes = 0;
    uint32_t connected_at = 0;
    bool silent = false;
    bool target_dead = false;

    void from_host(const uint8_t* bytes, size_t count) {
        Bytes out;
        for (size_t i = 0; i < count; ++i) {
            uint8_t b = bytes[i];
            ++host_bytes;
            const bool after_connection = fault.kind == SILENCE || fault.kind == KILL;
            const bool here = after_connection
                                  ? connected_at > 0 && host_bytes == connected_at + fault.position
                                  : host_bytes == fault.position;
            if (here && fault.kind == KILL) {
                kill(target_pid, SIGKILL);
                target_dead = true;
            }
            if (here && fault.kind == SILENCE) silent = true;
            if (here && fault.kind == DROP_HOST) continue;
            if (here && fault.kind == CORRUPT_HOST)
                b ^= static_cast<uint8_t>(1u << (host_bytes % 8));
            out.push_back(b);
            if (here && fault.kind == DUPLICATE_HOST) out.push_back(b);
        }
        if (!target_dead && !out.empty()) write_all(target_side, out.data(), out.size());
    }

    void from_target(const uint8_t* bytes, size_t count) {
        Bytes out;
        for (size_t i = 0; i < count; ++i) {
            uint8_t b = bytes[i];
            const bool here = ++reply_bytes == fault.position;
            if (reply_bytes == 1 && b == 0xA6) connected_at = host_bytes;
            if (here && fault.kind == CORRUPT_REPLY)
                b ^= static_cast<uint8_t>(1u << (reply_bytes % 8));
            out.push_back(b);
            if (here && fault.kind == DUPLICATE_REPLY) out.push_back(b);
        }
        if (!silent && !out.empty()) write_all(host_side, out.data(), out.size());
    }
};

// Reads what is waiting; false when the side has closed.
bool pass_on(int fd, Relay& relay, bool from_host) {
    uint8_t buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        if (from_host)
            relay.from_host(buffer, static_cast<size_t>(n));
        else
            relay.from_target(buffer, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// flashwire-target for the session, with its reset when that is the fault.
support::Child start_target(const Fault& fault, const fs::path& dir) {
    std::vector<std::string> target_argv{FLASHWIRE_TARGET_BIN, "--flash-out",
                                         (dir / "flash.bin").string()};
    if (fault.kind == RESET) {
        target_argv.push_back("--reset-at");
        target_argv.push_back(std::to_string(fault.position));
    }
    return support::spawn(target_argv, dir, dir / "target.log");
}

// Passes the bytes on both ways, with the fault, until the host ends or its
// time bound has passed (then it is killed and its exit code stays -1).
void relay_until_host_ends(Relay& relay, support::Child& host, double bound_seconds,
                           Outcome& outcome) {
    const auto start = Clock::now();
    for (;;) {
        pollfd fds[2] = {{relay.host_side, POLLIN, 0}, {relay.target_side, POLLIN, 0}};
        const nfds_t count = relay.target_dead ? 1 : 2;
        if (poll(fds, count, 5) > 0) {
            if (fds[0].revents & POLLIN) pass_on(relay.host_side, relay, true);
            if (count == 2 && (fds[1].revents & POLLIN) &&
                !pass_on(relay.target_side, relay, false))
                relay.target_dead = true;
            if (count == 2 && (fds[1].revents & (POLLHUP | POLLERR))) relay.target_dead = true;
        }
        const support::Ended ended = support::wait_any({&host}, 0);
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (ended.child != nullptr) {
            const int status = ended.ending.status;
            outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return;
        }
        if (outcome.seconds > bound_seconds) {
            support::wait(host, 0);
            return;
        }
    }
}

// The counts of the relay, the host's final message and whether the
// target's flash (unless it was killed) holds the image.
void read_outcome(const Fault& fault, const Relay& relay, const fs::path& dir, const Bytes& image,
                  Outcome& outcome) {
    outcome.host_bytes = relay.host_bytes;
    outcome.reply_bytes = relay.reply_bytes;
    outcome.connected_at = relay.connected_at;
    outcome.final_message = last_line(support::read_file(dir / "console.txt"));
    if (fault.kind == KILL) return;
    const std::string flash = support::read_file(dir / "flash.bin");
    outcome.flash_known = flash.size() == FLASH_SIZE;
    Bytes expected(FLASH_SIZE, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    outcome.flash_matches =
        outcome.flash_known && std::equal(expected.begin(), expected.end(), flash.begin(),
                                          [](uint8_t a, char b) { return a == uint8_t(b); });
}

} // namespace

Outcome run_session(const Fault& fault, const fs::path& dir, const fs::path& hex,
                    const Bytes& image, double bound_seconds) {
    Outcome outcome;
    fs::create_directories(dir);
    support::Child target = start_target(fault, dir);
    const std::string target_port = support::announced_port(dir / "target.log");
    if (target_port.empty()) {
        outcome.final_message = "flashwire-target did not start";
        return outcome;
    }

    Relay relay;
    relay.fault = fault;
    relay.target_pid = target.pid;
    relay.target_side = open(target_port.c_str(), O_RDWR | O_NOCTTY);
    support::PtyPair host_line;
    if (relay.target_side < 0 || !host_line.ok()) {
        outcome.final_message = "no pseudo-terminal";
        return outcome;
    }
    relay.host_side = host_line.master;
    make_raw(relay.target_side);
    make_raw(relay.host_side);

    support::Child host =
        support::spawn({FLASHWIRE_BIN, "/P" + hex.string(), "/V" + hex.string()}, dir,
                       dir / "console.txt", {"FLASHWIRE_COM1=" + host_line.name});
    relay_until_host_ends(relay, host, bound_seconds, outcome);
    host_line.close_slave();
    host_line.close_master();
    // The target sees its host close the line, ends its session and saves its flash.
    close(relay.target_side);
    support::wait_for(target, 5);
    read_outcome(fault, relay, dir, image, outcome);
    return outcome;
}
