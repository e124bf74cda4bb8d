#include "platform/clock.h"
#include "port/poll_linux.h"
#include "port/tcp_connect.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* CLOSED = "the server closed the connection";

// Connects one address by the deadline: the socket, or -1 with errno set
// (ETIMEDOUT at the deadline).
int connect_by(const addrinfo& address, int64_t deadline_ns) {
    int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address.ai_protocol);
    if (fd < 0) return -1;
    if (connect(fd, address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    for (;;) {
        int64_t now = monotonic_ns();
        pollfd socket_fd{fd, POLLOUT, 0};
        int ready = now >= deadline_ns ? 0 : poll(&socket_fd, 1, poll_ms(deadline_ns - now));
        if (ready < 0 && errno == EINTR) continue;
        int error = ETIMEDOUT;
        if (ready > 0) {
            socklen_t size = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        }
        if (ready > 0 && error == 0) return fd;
        ::close(fd);
        errno = error;
        return -1;
    }
}

class TcpPort final : public Port {
  public:
    TcpPort(int fd_in, std::string name_in) : fd(fd_in), name_(std::move(name_in)) {}
    ~TcpPort() override { close(true); }

    const std::string& name() const override { return name_; }

    uint32_t configure(uint32_t line_rate) override {
        uint8_t dropped[256];
        for (int i = 0; i < DROP_LIMIT && read(dropped, sizeof dropped) > 0; ++i) {
        }
        return fd >= 0 ? line_rate : 0;
    }

    long write(const uint8_t* bytes, size_t count) override {
        for (;;) {
            ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            error = errno;
            return -1;
        }
    }

    long read(uint8_t* buffer, size_t size) override {
        ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
        if (n > 0) {
            // Acknowledge at once: a server that holds small segments until
            // the last one is acknowledged (Nagle) would otherwise wait for
            // our delayed acknowledgement, up to 40 ms, before it passes the
            // target's next answer. The kernel drops back to delayed
            // acknowledgements on its own, so this is asked after every read.
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
            return n;
        }
        if (n == 0) {
            error = SERVER_CLOSED;
            return -1;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        error = errno;
        return -1;
    }

    PortWait wait_readable(int64_t deadline_ns) override { return wait_for(POLLIN, deadline_ns); }
    PortWait wait_writable(int64_t deadline_ns) override { return wait_for(POLLOUT, deadline_ns); }

    long queued_output() override {
        // Bytes not yet sent; those sent and not yet acknowledged have left.
        int queued = 0;
        return ioctl(fd, SIOCOUTQNSD, &queued) == 0 ? queued : 0;
    }

    // What the kernel holds cannot be taken back.
    void discard_output() override {}
    bool set_modem_lines(bool, bool) override { return false; } // a byte stream only

    void close(bool lost) override {
        if (fd < 0) return;
        if (!lost) {
            // Unread input would make the close a reset, which may cost the
            // server the last bytes it has not yet passed on.
            uint8_t dropped[256];
            for (int i = 0; i < DROP_LIMIT && recv(fd, dropped, sizeof dropped, MSG_DONTWAIT) > 0;
                 ++i) {
            }
            shutdown(fd, SHUT_WR);
        }
        ::close(fd);
        fd = -1;
    }

    std::string failure() const override {
        return error == SERVER_CLOSED ? CLOSED : std::strerror(error);
    }

  private:
    static constexpr int SERVER_CLOSED = -1;
    // Input dropped at most at once (64 KiB): a server that sends without
    // pause must not hold the run.
    static constexpr int DROP_LIMIT = 256;

    PortWait wait_for(short events, int64_t deadline_ns) {
        int seen = poll_until(fd, events, deadline_ns);
        if (seen < 0) return PortWait::ready; // a signal: the caller looks again
        if (seen == 0) return PortWait::deadline;
        if (seen & events) return PortWait::ready;
        if (seen & (POLLHUP | POLLERR | POLLNVAL)) {
            int code = 0;
            socklen_t size = sizeof code;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size);
            error = code != 0 ? code : SERVER_CLOSED;
            return PortWait::lost;
        }
        return PortWait::ready;
    }

    int fd;
    std::string name_;
    int error = 0;
};

} // namespace

std::string lookup_failure_text(int result, int system_error) {
    return result == EAI_SYSTEM ? std::strerror(system_error) : gai_strerror(result);
}

Result<> start_sockets() {
    return {};
}

ResultWith<std::unique_ptr<Port>, AddressConnect>
connect_address(const addrinfo& address, const std::string& name, int64_t deadline_ns) {
    int fd = connect_by(address, deadline_ns);
    if (fd < 0) {
        if (errno == ETIMEDOUT) return Result<AddressConnect>{AddressConnect::timed_out, {}};
        return Result<AddressConnect>{AddressConnect::failed, std::strerror(errno)};
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return ResultWith<std::unique_ptr<Port>, AddressConnect>(std::make_unique<TcpPort>(fd, name));
}
