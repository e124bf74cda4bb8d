// The line discipline, written once for every port: the wire clock and its
// lead, write gathering and when it is flushed, the paced look at the
// receiver, the one-wire echo wait and the bound on a device that stalls. It
// makes no call into the operating system; the port does.
#pragma once

#include "base/result.h"
#include "link/wire_clock.h"
#include "port/port.h"

#include <cstdint>
#include <memory>
#include <string>

// Thrown when the line's device is gone: the run cannot go on. The text is
// the whole line to show ("Lost connection to /dev/ttyUSB0: ...").
// An exception, not a result: the loss is found in any byte written or read,
// deep inside every exchange, and each of them would otherwise have to pass a
// third outcome up through receive_byte's 0..255 and -1, which the protocol's
// code is written against. The main sequence and the exit routine catch it
// and end the run there (the line itself, when it closes, only notes it);
// nothing in between has state to put back.
struct LineLost {
    std::string message;
};

enum class Pacing {
    // Up to a lead of line time handed over ahead of the wire, gathered into
    // few writes: what flashwire does on every port.
    lead,
    // One byte at a time, each once the one before has left the wire, and
    // every look at the receiver a real one: the polled UART that the unit
    // tests model in virtual time, byte for byte.
    byte_at_a_time,
    // As fast as the port takes bytes, so that a benchmark can measure what
    // the host itself costs.
    unpaced,
};

class Line {
  public:
    explicit Line(std::unique_ptr<Port> port, Pacing pacing = Pacing::lead);
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line();

    const std::string& name() const;
    // Lets what was written before leave the wire, then sets the rate. Fails
    // with the line to show when the rate cannot be had.
    Result<> configure(uint32_t line_rate);

    // True when one more byte can be handed over without running ahead of
    // the wire by more than the lead.
    bool ready_to_send();
    // Sleeps until ready_to_send can be true again.
    void wait_send();
    void write(uint8_t byte);

    bool has_byte();
    // The next byte received (0 when there is none).
    uint8_t read();
    // Blocks until a byte is there, the monotonic deadline passes, or a
    // signal asks the run to end.
    void wait_receive(int64_t deadline_ns);

    // Asserts (true) or releases (false) DTR and RTS; false when the device
    // has no modem lines. Sends no byte.
    bool set_modem_lines(bool dtr, bool rts);

    // Writes out what is gathered, so that a peer waiting for it can answer
    // while the host waits.
    void flush();
    // Writes what is gathered, lets it leave the wire, puts the device's
    // settings back and closes it. Never throws; a lost device gets nothing.
    void close();

  private:
    void write_gathered();
    bool try_write_gathered();
    void drain();
    bool read_waiting();
    bool have_received() const { return received_next < received_count; }
    void raise_lead(int64_t lead_ns);
    [[noreturn]] void lost(const std::string& reason);

    static constexpr int GATHER_LIMIT = 64;

    std::unique_ptr<Port> port;
    std::string port_name;
    Pacing pacing;
    bool is_lost = false;
    WireClock clock;
    uint8_t gathered[GATHER_LIMIT] = {};
    int gathered_count = 0;
    uint8_t received[256] = {};
    int received_next = 0;
    int received_count = 0;
    int64_t configured_ns = 0;
    int64_t quiet_until_ns = 0; // the last look found nothing; no new look before this
    bool came_early = false;    // the last bytes read came while ours were still going out
};
