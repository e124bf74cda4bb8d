// Fake platform for unit tests: virtual time that only moves while the logic
// waits or sends, a scripted peer at the other end of the line, and recorders
// of every byte sent and every console text.
#pragma once

#include "link/serial_link.h"
#include "port/port.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fake {

using Bytes = std::vector<uint8_t>;

// Back to tick 0: no peer script, no keys, nothing recorded, line 115200 bit/s.
void reset();

// The port of the tests: an ideal UART in virtual time with the scripted peer.
std::unique_ptr<Port> make_port();
// The same, but neither its setting nor its closing is recorded: the line
// that a test starts with.
std::unique_ptr<Port> make_quiet_port();
// A port opener for the run: records the port and the rate the link asked for.
PortOpen open_port(const LinkOptions& options);
void note_open(int com_number, uint32_t requested_baud);
// When the port was closed (its settings put back), in virtual ticks; -1
// while it is open.
double port_closed_at_ticks();
// When the last byte was handed to the port, and when the last console text
// was printed, in virtual ticks.
double last_sent_at_ticks();
double last_print_at_ticks();

// Virtual time. One byte on the wire takes 10 bit times at the configured rate.
double now_ticks();
void advance_ticks(double ticks);

// Bytes the target sends, arriving delay_ticks after now (in the order given,
// back to back at line speed).
void peer_send(const Bytes& bytes, double delay_ticks = 0);
// When the host's byte stream ends with trigger, the peer answers reply,
// starting delay_ticks after the trigger's last byte has left the wire.
// A rule fires once unless repeat is set; rules are tried in the order added.
void peer_on(const Bytes& trigger, const Bytes& reply, double delay_ticks = 0, bool repeat = false);
// A general peer: called for every host byte once it has left the wire (after
// the rules above); may call peer_send.
void peer_model(std::function<void(uint8_t)> model);
// One-wire line: every host byte comes back once it has left the wire.
void peer_echo(bool on);

// What the host did.
const Bytes& sent();
std::string console();
int opened_com_number();
uint32_t configured_baud();
int configure_count();
// Bytes the logic took from the line (echoes included).
long received_count();
// The longest stretch of virtual ticks that the logic spent waiting for a
// byte without taking one or sending one.
double longest_wait_ticks();

// Console input: a key becomes pressed at the given virtual tick.
void press_key_at(double tick, int key = 'x');
// SIGINT or SIGTERM: interrupt_requested() is true from this virtual tick on.
void request_interrupt_at(double tick);
// Standard input is not a terminal and has ended: once the keys pressed so
// far are taken, no key can come.
void end_console_input();

// The port's modem lines: present unless a test takes them away (a
// pseudo-terminal has none). Every set_modem_lines call is recorded.
void remove_modem_lines();
struct ModemLines {
    double at_ticks;
    bool dtr;
    bool rts;
};
const std::vector<ModemLines>& modem_line_calls();

std::string hex(const Bytes& bytes); // "A5 06 FB 52"

} // namespace fake
