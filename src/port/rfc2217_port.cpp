#include "port/rfc2217_port.h"
#include "base/result.h"

#include "platform/clock.h"
#include "port/tcp_port.h"
#include "port/telnet.h"

#include <algorithm>
#include <vector>

namespace {

using telnet::Session;

// How long the server may take to report the rate it has set.
constexpr int64_t RATE_ANSWER_NS = 2'000'000'000;
// Bytes read from the server at a time: the data they hold is never more.
constexpr size_t READ_CHUNK = 256;
// Negotiation answers are dropped while this much is still waiting to go
// out: a server that floods us with requests and reads nothing gets no more.
constexpr size_t ANSWER_LIMIT = 4096;

class Rfc2217Port final : public Port {
  public:
    Rfc2217Port(std::unique_ptr<Port> stream_in, int64_t (*now_in)())
        : stream(std::move(stream_in)), name_(stream->name()), now(now_in) {}
    ~Rfc2217Port() override { close(true); }

    // Says what the client does, and waits for the server's word on the
    // option. Fails with why the port cannot be had.
    Result<> negotiate(int64_t deadline_ns) {
        Session::append_greeting(out);
        while (session.com_port() == telnet::ComPortState::asked) {
            if (!send_waiting()) return failed_with(stream->failure());
            PortWait waited = now() >= deadline_ns ? PortWait::deadline
                              : out.empty()        ? stream->wait_readable(deadline_ns)
                                                   : stream->wait_writable(deadline_ns);
            if (waited == PortWait::deadline)
                return failed_with(
                    "the server does not answer the COM port option (RFC 2217) within 5 s");
            if (waited == PortWait::lost || !take_input()) return failed_with(failure());
            data.clear();
        }
        if (session.com_port() == telnet::ComPortState::refused)
            return failed_with("the server refuses the COM port option (RFC 2217)");
        return {};
    }

    const std::string& name() const override { return name_; }

    uint32_t configure(uint32_t line_rate) override {
        Session::append_rate(out, line_rate);
        Session::append_command(out, telnet::SET_DATASIZE, 8);
        Session::append_command(out, telnet::SET_PARITY, telnet::PARITY_NONE);
        Session::append_command(out, telnet::SET_STOPSIZE, telnet::STOPSIZE_1);
        for (uint8_t control : {telnet::CONTROL_NO_FLOW_OUT, telnet::CONTROL_NO_FLOW_IN,
                                telnet::CONTROL_DTR_OFF, telnet::CONTROL_RTS_OFF})
            Session::append_command(out, telnet::SET_CONTROL, control);
        Session::append_command(out, telnet::PURGE_DATA, telnet::PURGE_RECEIVE);
        // What comes before the server's answer came before the new rate: dropped.
        const uint32_t answers = session.rate_answers();
        const int64_t deadline_ns = now() + RATE_ANSWER_NS;
        while (session.rate_answers() == answers) {
            if (!send_waiting()) return 0;
            PortWait waited = now() >= deadline_ns ? PortWait::deadline
                              : out.empty()        ? stream->wait_readable(deadline_ns)
                                                   : stream->wait_writable(deadline_ns);
            if (waited == PortWait::deadline) {
                error = "the server does not report the rate it has set";
                return 0;
            }
            if (waited == PortWait::lost || !take_input()) return 0;
            data.clear();
        }
        next = 0;
        if (session.reported_rate() == 0) error = "the server reports a rate of 0 bit/s";
        return session.reported_rate();
    }

    long write(const uint8_t* bytes, size_t count) override {
        if (!send_waiting()) return -1;
        if (!out.empty()) return 0;
        count = std::min(count, READ_CHUNK);
        Session::append_data(out, bytes, count);
        if (!send_waiting()) return -1;
        return static_cast<long>(count);
    }

    long read(uint8_t* buffer, size_t size) override {
        if (!send_waiting()) return -1;
        if (next == data.size() && !take_input()) return -1;
        size_t n = std::min(size, data.size() - next);
        std::copy_n(data.begin() + static_cast<long>(next), n, buffer);
        next += n;
        return static_cast<long>(n);
    }

    PortWait wait_readable(int64_t deadline_ns) override {
        if (next < data.size()) return PortWait::ready;
        if (!send_waiting()) return PortWait::lost;
        // Ready once the server sent anything (or a signal came): the caller
        // reads, and waits again if it was negotiation only.
        PortWait waited = stream->wait_readable(deadline_ns);
        if (waited == PortWait::ready && !take_input()) return PortWait::lost;
        return waited;
    }

    PortWait wait_writable(int64_t deadline_ns) override {
        if (!send_waiting()) return PortWait::lost;
        if (out.empty()) return PortWait::ready;
        return stream->wait_writable(deadline_ns);
    }

    long queued_output() override {
        if (!send_waiting()) return 0;
        return stream->queued_output() + static_cast<long>(out.size());
    }

    void discard_output() override { send_command(telnet::PURGE_DATA, telnet::PURGE_TRANSMIT); }

    bool set_modem_lines(bool dtr, bool rts) override {
        send_command(telnet::SET_CONTROL, dtr ? telnet::CONTROL_DTR_ON : telnet::CONTROL_DTR_OFF);
        send_command(telnet::SET_CONTROL, rts ? telnet::CONTROL_RTS_ON : telnet::CONTROL_RTS_OFF);
        return send_waiting();
    }

    void close(bool lost) override {
        if (!stream) return;
        stream->close(lost);
        stream.reset();
    }

    std::string failure() const override {
        return !error.empty() || !stream ? error : stream->failure();
    }

  private:
    void send_command(uint8_t command, uint8_t value) {
        if (out.size() < ANSWER_LIMIT) Session::append_command(out, command, value);
        send_waiting();
    }

    // Hands the server what waits to go out, as much as it takes now. Gives
    // false when the connection is lost.
    bool send_waiting() {
        if (!stream) return false;
        size_t sent = 0;
        while (sent < out.size()) {
            long n = stream->write(out.data() + sent, out.size() - sent);
            if (n < 0) {
                out.clear();
                return false;
            }
            if (n == 0) break;
            sent += static_cast<size_t>(n);
        }
        out.erase(out.begin(), out.begin() + static_cast<long>(sent));
        return true;
    }

    // Reads one chunk from the server once the data before is taken. Gives
    // false when the connection is lost.
    bool take_input() {
        if (next < data.size()) return true;
        data.clear();
        next = 0;
        uint8_t raw[READ_CHUNK];
        long n = stream->read(raw, sizeof raw);
        if (n < 0) return false;
        std::vector<uint8_t> answers;
        session.feed(raw, static_cast<size_t>(n), data, answers);
        if (!answers.empty() && out.size() < ANSWER_LIMIT)
            out.insert(out.end(), answers.begin(), answers.end());
        return true;
    }

    std::unique_ptr<Port> stream;
    std::string name_;
    int64_t (*now)();
    Session session;
    std::vector<uint8_t> out;  // bytes for the server, encoded
    std::vector<uint8_t> data; // the line's bytes of the last chunk read
    size_t next = 0;           // the first of them not yet handed out
    std::string error;
};

} // namespace

PortOpen start_rfc2217(std::unique_ptr<Port> stream, int64_t deadline_ns, int64_t (*now)()) {
    const std::string name = stream->name();
    auto port = std::make_unique<Rfc2217Port>(std::move(stream), now);
    Result<> negotiated = port->negotiate(deadline_ns);
    if (!negotiated.ok()) return failed_with("Cannot open " + name + ": " + negotiated.message);
    return PortOpen(std::move(port));
}

PortOpen open_rfc2217_port(const std::string& address) {
    const int64_t deadline_ns = monotonic_ns() + TCP_CONNECT_NS;
    PortOpen opened = open_tcp_stream("rfc2217://" + address, address, deadline_ns);
    if (!opened.ok()) return opened;
    return start_rfc2217(std::move(opened.value), deadline_ns, monotonic_ns);
}
