#include "emulator/tool/session.h"

#include "emulator/tool/session_log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace {

// After the closing sequence the host still restores its device; the pty
// stays until it has closed its side, or this long.
constexpr int64_t LINGER_NS = 1'000'000'000;

// Global because the signal handler sets it.
volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int signal) {
    stop_signal = signal;
}

// Writes everything in full; false when the other side has gone.
bool write_all(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd out{fd, POLLOUT, 0};
            poll(&out, 1, 100);
            if (stop_signal) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Hands over the replies that have reached the host by now (all of them when
// everything is to go).
bool send_due(Session& session, bool everything) {
    uint8_t out[512];
    size_t count = 0;
    int64_t now = now_ns();
    while (wire_next_arrival(session.wire) >= 0 &&
           (everything || wire_host_has_byte(session.wire, now))) {
        // Echoes go with the host's own bytes; the host waits on our replies.
        if (!everything && !wire_next_is_echo(session.wire))
            session.timing.late.add(now - wire_next_arrival(session.wire));
        out[count++] = wire_take(session.wire);
        if (count == sizeof out) {
            if (!write_all(session.tty.fd, out, count)) return false;
            count = 0;
        }
    }
    return count == 0 || write_all(session.tty.fd, out, count);
}

// Notes where the host's line stood idle before the bytes read now.
void note_pause(Session& session, int64_t now) {
    Timing& timing = session.timing;
    int64_t free = session.wire.host_wire_free_ns;
    if (timing.first_host_byte_ns < 0) {
        timing.first_host_byte_ns = now;
    } else if (now > free) {
        int64_t reply = session.wire.target_wire_free_ns;
        if (reply > free)
            timing.turn.add(now - std::min(reply, now));
        else
            timing.starve.add(now - free);
    }
}

void receive(Session& session, const uint8_t* bytes, size_t count) {
    int64_t now = now_ns();
    // A pty hands a byte over the moment the host writes it, where a UART
    // would only start to send it then: read now, it started on the wire by
    // now at the latest, and it has arrived a byte time later. (Taking now
    // as its arrival would let the host's reply to one of ours start on the
    // wire before ours had arrived.) A burst goes on at line speed.
    note_pause(session, now);
    std::vector<TargetReply> replies;
    for (size_t i = 0; i < count; ++i) {
        int64_t arrived = wire_host_byte(session.wire, now);
        replies.clear();
        target_receive(session.target, bytes[i], arrived, replies);
        wire_target_replies(session.wire, replies);
        for (const TargetReply& r : replies)
            ++(r.echo ? session.echo_bytes : session.target_bytes);
    }
    session.host_bytes += count;
    print_target_log(session);
}

// How long to wait for the host: until the next reply reaches it, or the
// limit. Nanoseconds, not milliseconds: a reply handed over up to a
// millisecond late after every block would slow a fast line by a tenth.
// Gives nullptr for no bound.
const timespec* poll_timeout(const Session& session, int64_t limit_ns, timespec& wait) {
    int64_t next = wire_next_arrival(session.wire);
    if (limit_ns >= 0 && (next < 0 || limit_ns < next)) next = limit_ns;
    if (next < 0) return nullptr;
    int64_t left = std::max<int64_t>(next - now_ns(), 0);
    wait.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    wait.tv_nsec = static_cast<long>(left % 1'000'000'000);
    return &wait;
}

// After the closing sequence a closed line is the host restoring its device
// and going; before it, the host has left or the device has gone.
Ending tty_closed(const Session& session, bool lingering) {
    if (lingering) return Ending::closing_sequence;
    return session.tty.pty ? Ending::host_closed : Ending::line_lost;
}

// An ending when the line has closed, none while the session goes on.
using Taken = ResultWith<std::optional<Ending>>;

// Takes in what the host has sent (only to drop it while lingering).
Taken read_host_bytes(Session& session, bool lingering) {
    uint8_t buffer[512];
    ssize_t n = read(session.tty.fd, buffer, sizeof buffer);
    if (n > 0) {
        release_held_slave(session.tty);
        if (!lingering) receive(session, buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno == EIO) {
        return Taken(tty_closed(session, lingering));
    } else if (errno != EAGAIN && errno != EINTR) {
        return os_failure("cannot read " + session.tty.path);
    }
    return Taken(std::nullopt);
}

// Waits for the host's bytes, or until the next reply is due or the limit,
// and takes in what has come.
Taken take_host_bytes(Session& session, int64_t linger_until) {
    pollfd in{session.tty.fd, POLLIN, 0};
    timespec wait{};
    const timespec* timeout = session.options.spin ? &wait // zero: look and go on
                                                   : poll_timeout(session, linger_until, wait);
    int ready = ppoll(&in, 1, timeout, nullptr);
    if (ready < 0 && errno != EINTR) return os_failure("cannot wait on " + session.tty.path);
    if (ready <= 0) return Taken(std::nullopt);
    bool lingering = linger_until >= 0;
    if (in.revents & POLLIN) return read_host_bytes(session, lingering);
    if (in.revents & (POLLHUP | POLLERR)) return Taken(tty_closed(session, lingering));
    return Taken(std::nullopt);
}

} // namespace

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

int stop_signal_received() {
    return stop_signal;
}

Result<> set_up_target(Session& session) {
    const ToolOptions& options = session.options;
    target_reset(session.target, options.board.settings);
    wire_set_rate(session.wire, options.baud_rate);
    if (options.unpaced) session.wire.byte_ns = 0;
    if (!options.board.flash_in.empty()) {
        FlashFileResult loaded = load_flash_image(options.board.flash_in, session.target.flash);
        if (!loaded.ok()) return failed_with(loaded.message);
    }
    return {};
}

ResultWith<Ending> serve(Session& session) {
    int64_t linger_until = -1;
    while (true) {
        if (stop_signal) return ResultWith<Ending>(Ending::signal);
        if (linger_until >= 0 && now_ns() >= linger_until)
            return ResultWith<Ending>(Ending::closing_sequence);
        Taken taken = take_host_bytes(session, linger_until);
        if (!taken.ok()) return Result<>(taken);
        if (taken.value) return ResultWith<Ending>(*taken.value);
        if (!send_due(session, target_exited(session.target)))
            return ResultWith<Ending>(session.tty.pty ? Ending::host_closed : Ending::line_lost);
        if (target_exited(session.target) && linger_until < 0) {
            if (!session.tty.pty) return ResultWith<Ending>(Ending::closing_sequence);
            linger_until = now_ns() + LINGER_NS;
        }
    }
}
