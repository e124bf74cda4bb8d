#include "image/image.h"
#include "link/serial_link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"

namespace {

constexpr uint8_t XON_CHARACTER = 0x13;
// An escaped byte travels as LEAD_BYTE and the byte with its top bit flipped.
constexpr uint8_t ESCAPE_FLIP = 0x80;

void send_image_byte(uint8_t byte) {
    if (byte == XON_CHARACTER || byte == LEAD_BYTE) {
        send_byte(LEAD_BYTE);
        byte = static_cast<uint8_t>(byte + ESCAPE_FLIP);
    }
    send_byte(byte);
}

void show_progress(uint32_t value) {
    console_print("\b\b\b\b\b%05lX", static_cast<unsigned long>(value));
}

} // namespace

int16_t transfer_image(const std::string& name, int verify) {
    uint32_t highest = 0;
    switch (load_hex_file(name, highest)) {
    case HexLoad::ok:
        break;
    case HexLoad::too_large:
        return TRANSFER_TOO_LARGE;
    default:
        return 1;
    }

    if (verify == 0) {
        console_print("Program %s: 00000 - 00000", name.c_str());
        send_command(CMD_PROGRAM);
    } else {
        send_command(CMD_VERIFY);
        if (receive_byte(ANSWER_TICKS) == RPL_UNSUPPORTED) {
            console_print("Verify not available\n");
            return 0;
        }
        console_print("Verify %s: 00000 - 00000", name.c_str());
    }

    // 16 bits wide on purpose: a buffer size of 0 counts down through 65536 bytes.
    uint16_t block_left = target_info.buffer_size;
    uint32_t offset = 0;
    for (;;) {
        send_image_byte(read_image_byte(offset));
        --block_left;
        if (block_left == 0) {
            show_progress(offset + 1);
            // The target writes each full block to flash before it takes more.
            if (verify == 0 && receive_byte(BLOCK_ACK_TICKS) != RPL_CONTINUE) {
                console_print(" failed!\n");
                return 1;
            }
            block_left = target_info.buffer_size;
        }
        if (offset == highest) break;
        ++offset;
    }

    // Sent as plain bytes, not as a command: a command would restart the
    // one-wire echo count, and echoes of the last data bytes would then be
    // taken for the result.
    send_byte(LEAD_BYTE);
    send_byte(END_OF_DATA);
    show_progress(offset);

    if (receive_byte(BLOCK_ACK_TICKS) != RPL_OK) {
        console_print(" failed!\n");
        return 1;
    }
    console_print(" successful");
    console_print("\n");
    return 0;
}
