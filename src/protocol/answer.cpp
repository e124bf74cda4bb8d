#include "protocol/protocol.h"

namespace {

// The reader's state is one integer: these two markers, or else the count of
// answer bytes still to come, which is where the length byte lands unchecked.
constexpr int32_t BEFORE_VALUE = 0x101;
constexpr int32_t LENGTH_DUE = 0x100;

// Every skipped byte restarts the 5-tick wait, so a target that chatters
// without ever opening an answer would otherwise keep the run waiting forever.
constexpr int MAX_SKIPPED_BYTES = 1024;

constexpr Answer SILENCE{AnswerStatus::silence, 0};
constexpr Answer PROTOCOL_ERROR{AnswerStatus::protocol_error, 0};

} // namespace

void send_command(SerialLink& link, uint8_t code) {
    restart_echo_count(link);
    send_byte(link, LEAD_BYTE);
    send_byte(link, code);
}

Answer read_answer(SerialLink& link) {
    uint32_t value = 0;
    int32_t state = BEFORE_VALUE;
    int skipped = 0;
    for (;;) {
        const int16_t byte = receive_byte(link, ANSWER_TICKS);
        if (byte < 0) return SILENCE;
        switch (state) {
        case BEFORE_VALUE:
            if (byte == RPL_VALUE) {
                state = LENGTH_DUE;
            } else if (byte == RPL_FAIL) {
                return PROTOCOL_ERROR;
            } else if (++skipped >= MAX_SKIPPED_BYTES) {
                return SILENCE;
            }
            break;
        case LENGTH_DUE:
            // A length of 0 or above 4 shows only when the next byte comes in.
            state = byte;
            break;
        case 4:
        case 3:
        case 2:
            value = value * 256 + static_cast<uint32_t>(byte);
            --state;
            break;
        case 1:
            return byte == RPL_OK ? Answer{AnswerStatus::value, value} : PROTOCOL_ERROR;
        default:
            return PROTOCOL_ERROR;
        }
    }
}

int32_t answer_number(const Answer& answer) {
    switch (answer.status) {
    case AnswerStatus::value:
        return static_cast<int32_t>(answer.value);
    case AnswerStatus::silence:
        return -1;
    default:
        return -2;
    }
}

CrcCheck crc_check(SerialLink& link) {
    send_command(link, CMD_CRC_CHECK);
    if (receive_byte(link, ANSWER_TICKS) == RPL_UNSUPPORTED) return CrcCheck::not_offered;
    // Both bytes come from one copy: sending the low byte already changes the
    // register, and feeding the register its own value brings it back to 0.
    const uint16_t crc = link.crc_register;
    send_byte(link, static_cast<uint8_t>(crc & 0xFF));
    send_byte(link, static_cast<uint8_t>(crc >> 8));
    return receive_byte(link, ANSWER_TICKS) == RPL_OK ? CrcCheck::confirmed
                                                      : CrcCheck::not_confirmed;
}
