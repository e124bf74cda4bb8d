#include "protocol/protocol.h"

namespace {

constexpr uint8_t XON_CHARACTER = 0x13;
// An escaped byte travels as LEAD_BYTE and the byte with its top bit flipped.
constexpr uint8_t ESCAPE_FLIP = 0x80;

void send_image_byte(SerialLink& link, uint8_t byte) {
    if (byte == XON_CHARACTER || byte == LEAD_BYTE) {
        send_byte(link, LEAD_BYTE);
        byte = static_cast<uint8_t>(byte + ESCAPE_FLIP);
    }
    send_byte(link, byte);
}

void show_progress(RunConsole& console, uint32_t value) {
    show(console, "\b\b\b\b\b%05lX", static_cast<unsigned long>(value));
}

} // namespace

Transfer transfer_image(SerialLink& link, const TargetInfo& target, const ImageBuffer& image,
                        uint32_t highest, const std::string& name, TransferMode mode,
                        RunConsole& console) {
    if (mode == TransferMode::program) {
        show(console, "Program %s: 00000 - 00000", name.c_str());
        send_command(link, CMD_PROGRAM);
    } else {
        send_command(link, CMD_VERIFY);
        if (receive_byte(link, ANSWER_TICKS) == RPL_UNSUPPORTED) {
            show(console, "Verify not available\n");
            return Transfer::done;
        }
        show(console, "Verify %s: 00000 - 00000", name.c_str());
    }

    // 16 bits wide on purpose: a buffer size of 0 counts down through 65536 bytes.
    uint16_t block_left = target.buffer_size;
    uint32_t offset = 0;
    for (;;) {
        send_image_byte(link, image.bytes[offset]);
        --block_left;
        if (block_left == 0) {
            show_progress(console, offset + 1);
            // The target writes each full block to flash before it takes more.
            if (mode == TransferMode::program &&
                receive_byte(link, BLOCK_ACK_TICKS) != RPL_CONTINUE) {
                show(console, " failed!\n");
                return Transfer::failed;
            }
            block_left = target.buffer_size;
        }
        if (offset == highest) break;
        ++offset;
    }

    // Sent as plain bytes, not as a command: a command would restart the
    // one-wire echo count, and echoes of the last data bytes would then be
    // taken for the result.
    send_byte(link, LEAD_BYTE);
    send_byte(link, END_OF_DATA);
    show_progress(console, offset);

    if (receive_byte(link, BLOCK_ACK_TICKS) != RPL_OK) {
        show(console, " failed!\n");
        return Transfer::failed;
    }
    show(console, " successful");
    show(console, "\n");
    return Transfer::done;
}
