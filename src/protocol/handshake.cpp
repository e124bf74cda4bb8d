#include "platform/clock.h"
#include "platform/console.h"
#include "protocol/protocol.h"

namespace {

constexpr char SPINNER[] = "|/-\\";
constexpr int32_t FIRST_SPINNER_TICKS = 6; // the first step once more than this has passed
constexpr int32_t SPINNER_STEP_TICKS = 5;
constexpr uint8_t INIT_PASS_END = 0xFF; // sent in place of the init string's terminator

} // namespace

void announce_port(const LinkOptions& options) {
    console_print("COM %d at %ld Baud:  ", options.com_number,
                  static_cast<long>(options.baud_rate));
}

Connect connect_target(SerialLink& link, const ConnectRequest& request, std::string& failure) {
    int32_t spinner_mark = tick_count();
    int16_t spinner_step = 0;
    bool one_wire = false;

    announce_port(request.link);
    failure = open_link(link, request.link, request.open_port(request.link));
    if (!failure.empty()) return Connect::open_failed;

    const auto& init = request.init_string;
    const size_t init_length = init.size();
    // On a one-wire line the host hears its own bytes, so hearing the init
    // string's second byte come back tells the line type. A string shorter
    // than two bytes has no second byte of its own and never selects one-wire.
    const int16_t echo_probe = init_length >= 2 ? static_cast<uint8_t>(init[1]) : -1;

    bool connected = false;
    while (!connected) {
        if (ticks_since(spinner_mark) > FIRST_SPINNER_TICKS) {
            spinner_mark = tick_after(spinner_mark, SPINNER_STEP_TICKS);
            ++spinner_step;
            console_print("\b%c", SPINNER[spinner_step & 3]);
        }
        if (console_key_pressed()) {
            flush_link(link);
            console_read_key();
            return Connect::aborted;
        }
        for (size_t i = 0; i <= init_length; ++i) {
            send_byte(link, i < init_length ? static_cast<uint8_t>(init[i]) : INIT_PASS_END);
            const int16_t reply = receive_byte(link, 0);
            if (reply >= 0 && reply == echo_probe) one_wire = true;
            if (reply == RPL_CONNECTED) {
                connected = true;
                break;
            }
        }
    }

    if (one_wire) link.echo_count = 1;
    console_print("\bConnected%s\n", one_wire ? " (One wire)" : "");
    send_command(link, LEAD_BYTE);
    // Whatever the target says before its RPL_OK is of no use here.
    int16_t reply;
    do {
        reply = receive_byte(link, ANSWER_TICKS);
    } while (reply != RPL_OK && reply >= 0);
    return Connect::connected;
}
