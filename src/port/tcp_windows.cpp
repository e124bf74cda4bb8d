// Winsock before <windows.h>, which windows_internal.h brings.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/clock.h"
#include "platform/windows_internal.h"
#include "port/tcp_connect.h"

#include <chrono>
#include <memory>

namespace {

constexpr const char* CLOSED = "the server closed the connection";

// WSAStartup runs once, on the first call; its outcome is kept, so after a failure every later
// call gives false as well.
bool winsock_started() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Connects one address by the deadline: the socket, or INVALID_SOCKET with
// the error (WSAETIMEDOUT at the deadline).
SOCKET connect_by(const addrinfo& address, int64_t deadline_ns, int& error) {
    SOCKET s = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s == INVALID_SOCKET) {
        error = WSAGetLastError();
        return s;
    }
    // Non-blocking makes connect give WSAEWOULDBLOCK at once, and the select loop below then waits
    // for its outcome.
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    if (connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
        error = WSAGetLastError();
        closesocket(s);
        return INVALID_SOCKET;
    }
    // The deadline is checked on every round, so a select that ends with nothing seen only loops
    // back to this test.
    for (;;) {
        int64_t left = deadline_ns - monotonic_ns();
        if (left <= 0) {
            error = WSAETIMEDOUT;
            closesocket(s);
            return INVALID_SOCKET;
        }
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        // The wait is rounded up to whole microseconds and capped at 100 ms: 1500 ns left waits 2
        // µs, and 3 s left waits 100'000 µs.
        const int64_t slice_us = std::min<int64_t>(left / 1000 + 1, 100'000);
        timeval wait{0, static_cast<long>(slice_us)};
        // Winsock ignores the first argument; a failed connect shows in the failed set rather than
        // in the writable one.
        int ready = select(0, nullptr, &writable, &failed, &wait);
        if (ready == 0) continue;
        if (ready > 0 && FD_ISSET(s, &writable)) return s;
        // A failed select keeps its own error; a socket in the failed set takes the connection's
        // reason from SO_ERROR instead.
        error = WSAGetLastError();
        if (ready > 0) {
            int size = sizeof error;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
        }
        closesocket(s);
        return INVALID_SOCKET;
    }
}

class TcpPort final : public Port {
  public:
    TcpPort(SOCKET s, std::string name_in) : socket_(s), name_(std::move(name_in)) {
        // Ties the socket's read, write and close events to event_, which wait_for waits on;
        // event_ already exists here, being made in its member initializer.
        WSAEventSelect(socket_, event_, FD_READ | FD_WRITE | FD_CLOSE);
    }
    ~TcpPort() override {
        close(true);
        WSACloseEvent(event_);
    }

    // A copy would close the same socket and event a second time.
    TcpPort(const TcpPort&) = delete;
    TcpPort& operator=(const TcpPort&) = delete;

    const std::string& name() const override { return name_; }

    uint32_t configure(uint32_t line_rate) override {
        char dropped[256];
        for (int i = 0;
             i < DROP_LIMIT && read(reinterpret_cast<uint8_t*>(dropped), sizeof dropped) > 0; ++i) {
        }
        // A closed or failed connection gives 0 in place of the line rate.
        return socket_ != INVALID_SOCKET && error_ == 0 ? line_rate : 0;
    }

    long write(const uint8_t* bytes, size_t count) override {
        int n = send(socket_, reinterpret_cast<const char*>(bytes),
                     static_cast<int>(std::min<size_t>(count, 1 << 20)), 0);
        if (n >= 0) return n;
        if (WSAGetLastError() == WSAEWOULDBLOCK) return 0;
        error_ = WSAGetLastError();
        return -1;
    }

    long read(uint8_t* buffer, size_t size) override {
        int n = recv(socket_, reinterpret_cast<char*>(buffer),
                     static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
        if (n > 0) return n;
        if (n == 0) {
            error_ = SERVER_CLOSED;
            return -1;
        }
        // The socket is non-blocking, so nothing waiting gives WSAEWOULDBLOCK, which is not a
        // failure.
        if (WSAGetLastError() == WSAEWOULDBLOCK) return 0;
        error_ = WSAGetLastError();
        return -1;
    }

    PortWait wait_readable(int64_t deadline_ns) override {
        return wait_for(FD_READ | FD_CLOSE, deadline_ns);
    }
    PortWait wait_writable(int64_t deadline_ns) override {
        return wait_for(FD_WRITE | FD_CLOSE, deadline_ns);
    }

    // Winsock does not tell what it still holds.
    long queued_output() override { return 0; }
    void discard_output() override {}
    bool set_modem_lines(bool, bool) override { return false; } // a byte stream only

    void close(bool lost) override {
        if (socket_ == INVALID_SOCKET) return;
        if (!lost) {
            // Unread input would make the close a reset, which may cost the
            // server the last bytes it has not yet passed on.
            char dropped[256];
            // On the non-blocking socket the loop stops at the first recv that finds nothing.
            for (int i = 0; i < DROP_LIMIT && recv(socket_, dropped, sizeof dropped, 0) > 0; ++i) {
            }
            shutdown(socket_, SD_SEND);
        }
        closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }

    std::string failure() const override {
        return error_ == SERVER_CLOSED ? CLOSED : system_message(static_cast<DWORD>(error_));
    }

  private:
    // Kept apart from the positive Winsock codes, so failure() can tell a clean close from an
    // error.
    static constexpr int SERVER_CLOSED = -1;
    // Input dropped at most at once (64 KiB): a server that sends without
    // pause must not hold the run.
    static constexpr int DROP_LIMIT = 256;

    // Ready when the events came, or when Ctrl-C asks the run to end.
    PortWait wait_for(long events, int64_t deadline_ns) {
        for (;;) {
            WSANETWORKEVENTS happened{};
            if (WSAEnumNetworkEvents(socket_, event_, &happened) != 0) {
                error_ = WSAGetLastError();
                return PortWait::lost;
            }
            // A read or write event is told once, until the next recv or
            // send: what it said is kept until then.
            seen_ |= happened.lNetworkEvents;
            if (seen_ & events) {
                // The read or write bits asked for are taken as used; FD_CLOSE stays, so a close
                // is reported on every later wait. With seen_ FD_READ | FD_CLOSE and FD_READ
                // asked, FD_CLOSE is left.
                seen_ &= ~(events & ~FD_CLOSE);
                return PortWait::ready;
            }
            // Bytes left after a partial recv raise no new event, so the queue is asked directly;
            // a zero-time select does the same for room to write.
            u_long waiting = 0;
            if ((events & FD_READ) && ioctlsocket(socket_, FIONREAD, &waiting) == 0 && waiting > 0)
                return PortWait::ready;
            if (events & FD_WRITE) {
                fd_set writable;
                FD_ZERO(&writable);
                FD_SET(socket_, &writable);
                timeval now{0, 0};
                if (select(0, nullptr, &writable, nullptr, &now) > 0) return PortWait::ready;
            }
            if (monotonic_ns() >= deadline_ns) return PortWait::deadline;
            // The interrupt handle comes first, so WAIT_OBJECT_0 means Ctrl-C; event_ signalling
            // or a timeout loops back to read the events and test the deadline.
            HANDLE handles[2] = {interrupt_event(), event_};
            DWORD result = WaitForMultipleObjects(2, handles, FALSE, wait_ms_until(deadline_ns));
            if (result == WAIT_OBJECT_0) return PortWait::ready;
            if (result == WAIT_FAILED) {
                error_ = static_cast<int>(GetLastError());
                return PortWait::lost;
            }
        }
    }

    SOCKET socket_;
    std::string name_;
    WSAEVENT event_ = WSACreateEvent();
    long seen_ = 0;
    int error_ = 0;
};

} // namespace

// system_message is given the lookup's own code; the system error is not used here.
std::string lookup_failure_text(int result, int /*system_error*/) {
    return system_message(result);
}

Result<> start_sockets() {
    if (winsock_started()) return {};
    return failed_with("Winsock does not start");
}

ResultWith<std::unique_ptr<Port>, AddressConnect>
connect_address(const addrinfo& address, const std::string& name, int64_t deadline_ns) {
    int error = 0;
    SOCKET s = connect_by(address, deadline_ns, error);
    if (s == INVALID_SOCKET) {
        if (error == WSAETIMEDOUT) return Result<AddressConnect>{AddressConnect::timed_out, {}};
        return Result<AddressConnect>{AddressConnect::failed,
                                      system_message(static_cast<DWORD>(error))};
    }
    // TCP_NODELAY sends small writes at once instead of holding them to gather a full segment.
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return ResultWith<std::unique_ptr<Port>, AddressConnect>(std::make_unique<TcpPort>(s, name));
}
