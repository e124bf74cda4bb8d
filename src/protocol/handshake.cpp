#include "control/control.h"
#include "link/serial_link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"

#include <algorithm>

namespace {

constexpr char SPINNER[] = "|/-\\";
constexpr int32_t FIRST_SPINNER_TICKS = 6; // the first step once more than this has passed
constexpr int32_t SPINNER_STEP_TICKS = 5;
constexpr uint8_t INIT_PASS_END = 0xFF; // sent in place of the init string's terminator

// Tick counts wrap as 32-bit numbers; their difference is read as signed.
int32_t ticks_since(int32_t mark) {
    return static_cast<int32_t>(static_cast<uint32_t>(tick_count()) - static_cast<uint32_t>(mark));
}

} // namespace

int16_t connect_target() {
    int32_t spinner_mark = tick_count();
    int16_t spinner_step = 0;
    bool one_wire = false;

    open_link();

    const auto* init = reinterpret_cast<const unsigned char*>(init_string);
    const auto init_length = static_cast<size_t>(
        std::find(init_string, init_string + INIT_STRING_SIZE, '\0') - init_string);
    // On a one-wire line the host hears its own bytes, so hearing the init
    // string's second byte come back tells the line type. A string shorter
    // than two bytes has no second byte of its own and never selects one-wire.
    const int16_t echo_probe = init_length >= 2 ? init[1] : -1;

    bool connected = false;
    while (!connected) {
        if (ticks_since(spinner_mark) > FIRST_SPINNER_TICKS) {
            spinner_mark = static_cast<int32_t>(static_cast<uint32_t>(spinner_mark) +
                                                static_cast<uint32_t>(SPINNER_STEP_TICKS));
            ++spinner_step;
            console_print("\b%c", SPINNER[spinner_step & 3]);
        }
        if (console_key_pressed()) {
            console_read_key();
            return 1;
        }
        for (size_t i = 0; i <= init_length; ++i) {
            send_byte(i < init_length ? init[i] : INIT_PASS_END);
            const int16_t reply = receive_byte(0);
            if (reply >= 0 && reply == echo_probe) one_wire = true;
            if (reply == RPL_CONNECTED) {
                connected = true;
                break;
            }
        }
    }

    if (one_wire) serial_link.echo_count = 1;
    console_print("\bConnected%s\n", one_wire ? " (One wire)" : "");
    send_command(LEAD_BYTE);
    // Whatever the target says before its RPL_OK is of no use here.
    int16_t reply;
    do {
        reply = receive_byte(ANSWER_TICKS);
    } while (reply != RPL_OK && reply >= 0);
    return 0;
}
