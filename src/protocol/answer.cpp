#include "link/serial_link.h"
#include "protocol/protocol.h"

namespace {

// The reader's state is one integer: these two markers, or else the count of
// answer bytes still to come, which is where the length byte lands unchecked.
constexpr int32_t BEFORE_VALUE = 0x101;
constexpr int32_t LENGTH_DUE = 0x100;

// Every skipped byte restarts the 5-tick wait, so a target that chatters
// without ever opening an answer would otherwise keep the run waiting forever.
constexpr int MAX_SKIPPED_BYTES = 1024;

} // namespace

int32_t read_answer() {
    int32_t value = 0;
    int32_t state = BEFORE_VALUE;
    int skipped = 0;
    for (;;) {
        const int16_t byte = receive_byte(ANSWER_TICKS);
        if (byte < 0) return -1;
        switch (state) {
        case BEFORE_VALUE:
            if (byte == RPL_VALUE) {
                state = LENGTH_DUE;
            } else if (byte == RPL_FAIL) {
                return -2;
            } else if (++skipped >= MAX_SKIPPED_BYTES) {
                return -1;
            }
            break;
        case LENGTH_DUE:
            // A length of 0 or above 4 shows only when the next byte comes in.
            state = byte;
            break;
        case 4:
        case 3:
        case 2:
            value = value * 256 + byte;
            --state;
            break;
        case 1:
            return byte == RPL_OK ? value : -2;
        default:
            return -2;
        }
    }
}

int16_t crc_check() {
    send_command(CMD_CRC_CHECK);
    if (receive_byte(ANSWER_TICKS) == RPL_UNSUPPORTED) return 2;
    // Both bytes come from one copy: sending the low byte already changes the
    // register, and feeding the register its own value brings it back to 0.
    const uint16_t crc = serial_link.crc_register;
    send_byte(static_cast<uint8_t>(crc & 0xFF));
    send_byte(static_cast<uint8_t>(crc >> 8));
    return receive_byte(ANSWER_TICKS) == RPL_OK ? 0 : 1;
}
