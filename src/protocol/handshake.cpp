#include "platform/clock.h"
#include "protocol/protocol.h"

#include <optional>

namespace {

constexpr char SPINNER[] = "|/-\\";
constexpr int32_t FIRST_SPINNER_TICKS = 6; // the first step once more than this has passed
constexpr int32_t SPINNER_STEP_TICKS = 5;
constexpr uint8_t INIT_PASS_END = 0xFF; // sent in place of the init string's terminator
constexpr int64_t NS_PER_MS = 1'000'000;

// Standard input that has ended can never end the wait with a key; once the
// wait has gone on this long, the user learns how to bound it.
constexpr int64_t ENDLESS_WAIT_NOTICE_NS = 3'000 * NS_PER_MS;
constexpr char ENDLESS_WAIT_NOTICE[] = "No key can end this wait (standard input has ended); set "
                                       "FLASHWIRE_CONNECT_TIMEOUT=seconds to give up.";

// A line of its own in the middle of the announcement and its spinner, which
// come back after it as they were, so that the spinner's backspaces still
// land on its own mark.
void print_between(const LinkOptions& options, const std::string& line, int16_t spinner_step,
                   RunConsole& console) {
    show(console, "\n%s\n", line.c_str());
    announce_port(options, console);
    if (spinner_step > 0) show(console, "\b%c", SPINNER[spinner_step & 3]);
}

// Holds the reset line(s) on for the pulse, then lets them go; false when the
// device has no modem lines.
bool pulse_reset(Line& line, const ResetPulse& reset) {
    if (!line.set_modem_lines(reset.dtr, reset.rts)) return false;
    sleep_until_ns(monotonic_ns() + reset.ms * NS_PER_MS);
    line.set_modem_lines(false, false);
    return true;
}

// Where the wait for the bootloader stands: the spinner, and since when the
// init string has gone out.
struct ConnectWait {
    int32_t spinner_mark = tick_count();
    int16_t spinner_step = 0;
    int64_t since_ns = 0;
    bool notice_shown = false;
};

void turn_spinner(ConnectWait& wait, RunConsole& console) {
    if (ticks_since(wait.spinner_mark) <= FIRST_SPINNER_TICKS) return;
    wait.spinner_mark = tick_after(wait.spinner_mark, SPINNER_STEP_TICKS);
    ++wait.spinner_step;
    show(console, "\b%c", SPINNER[wait.spinner_step & 3]);
}

// How the wait ends before the target answers: a key, or the time-out. Shows
// the notice once when no key can end an endless wait.
std::optional<Connect> wait_ended(SerialLink& link, const ConnectRequest& request,
                                  ConnectWait& wait, RunConsole& console) {
    if (console.key_pressed()) {
        flush_link(link);
        console.read_key();
        return Connect::aborted;
    }
    const int64_t waited_ns = monotonic_ns() - wait.since_ns;
    if (request.timeout_ns > 0 && waited_ns >= request.timeout_ns) return Connect::timed_out;
    // The key check above is what finds out that standard input has ended.
    if (request.timeout_ns == 0 && !wait.notice_shown && waited_ns >= ENDLESS_WAIT_NOTICE_NS &&
        console.input_ended()) {
        print_between(request.link, ENDLESS_WAIT_NOTICE, wait.spinner_step, console);
        wait.notice_shown = true;
    }
    return std::nullopt;
}

// One pass of the init string and its closing 0xFF, each byte followed by a
// look for the answer; true once the target has answered. On a one-wire line
// the host hears its own bytes, so hearing the init string's second byte come
// back tells the line type. A string shorter than two bytes has no second
// byte of its own and never selects one-wire.
bool send_init_pass(SerialLink& link, const std::string& init, bool& one_wire) {
    const int16_t echo_probe = init.size() >= 2 ? static_cast<uint8_t>(init[1]) : -1;
    for (size_t i = 0; i <= init.size(); ++i) {
        send_byte(link, i < init.size() ? static_cast<uint8_t>(init[i]) : INIT_PASS_END);
        const int16_t reply = receive_byte(link, 0);
        if (reply >= 0 && reply == echo_probe) one_wire = true;
        if (reply == RPL_CONNECTED) return true;
    }
    return false;
}

void confirm_connection(SerialLink& link, bool one_wire, RunConsole& console) {
    if (one_wire) link.echo_count = 1;
    show(console, "\bConnected%s\n", one_wire ? " (One wire)" : "");
    send_command(link, LEAD_BYTE);
    // Whatever the target says before its RPL_OK is of no use here.
    int16_t reply;
    do {
        reply = receive_byte(link, ANSWER_TICKS);
    } while (reply != RPL_OK && reply >= 0);
}

} // namespace

void announce_port(const LinkOptions& options, RunConsole& console) {
    show(console, "COM %d at %ld Baud:  ", options.com_number,
         static_cast<long>(options.baud_rate));
}

Result<Connect> connect_target(SerialLink& link, const ConnectRequest& request,
                               RunConsole& console) {
    ConnectWait wait;
    announce_port(request.link, console);
    Result<> opened = open_link(link, request.link, request.open_port(request.link));
    if (!opened.ok()) return {Connect::open_failed, opened.message};
    if (request.reset.ms > 0 && !pulse_reset(*link.line, request.reset))
        print_between(request.link,
                      link.line->name() + " has no modem lines: FLASHWIRE_RESET ignored", 0,
                      console);
    wait.since_ns = monotonic_ns();

    bool one_wire = false;
    while (true) {
        turn_spinner(wait, console);
        if (std::optional<Connect> ended = wait_ended(link, request, wait, console))
            return {*ended, {}};
        if (send_init_pass(link, request.init_string, one_wire)) break;
    }
    confirm_connection(link, one_wire, console);
    return {Connect::connected, {}};
}
