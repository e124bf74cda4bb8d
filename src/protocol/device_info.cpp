/*
 * Asks the bootloader for its version, signature, buffer size and available size, in that order,
 * each as one command and one value answer. Each answer is shown, and the last two are stored in
 * the target. Silence on any answer after the version ends the read as unusable.
 */
#include "protocol/protocol.h"

namespace {

// Largest available size accepted, the bound TargetInfo states.
constexpr uint32_t MAX_AVAILABLE_SIZE = 0x40000;

} // namespace

DeviceInfoRead read_device_info(SerialLink& link, TargetInfo& target,
                                const TargetNamer& target_name, RunConsole& console) {
    send_command(link, CMD_GET_VERSION);
    const int32_t version = answer_number(read_answer(link));
    // The version is shown whatever came, silence and protocol errors included.
    show(console, "Bootloader V%lX.%lX\n",
         static_cast<unsigned long>(static_cast<uint32_t>(version >> 8)),
         static_cast<unsigned long>(static_cast<uint32_t>(version & 0xFF)));

    send_command(link, CMD_GET_SIGNATURE);
    const Answer signature = read_answer(link);
    if (signature.status == AnswerStatus::silence) return DeviceInfoRead::unusable;
    // A protocol error's -2 becomes 0xFFFFFFFE here and is still looked up and shown.
    const auto signature_bits = static_cast<uint32_t>(answer_number(signature));
    const std::string name = target_name(signature_bits);
    show(console, "Target: %06lX %s\n", static_cast<unsigned long>(signature_bits), name.c_str());

    send_command(link, CMD_GET_BUFFER_SIZE);
    const Answer buffer = read_answer(link);
    if (buffer.status == AnswerStatus::silence) return DeviceInfoRead::unusable;
    const int32_t buffer_size = answer_number(buffer);
    // A buffer of 65536 bytes is stored as 0, which the block counter takes as 65536.
    target.buffer_size = static_cast<uint16_t>(buffer_size & 0xFFFF);
    show(console, "Buffer: %ld Byte\n", static_cast<long>(buffer_size));

    send_command(link, CMD_GET_AVAILABLE_SIZE);
    const Answer available = read_answer(link);
    if (available.status == AnswerStatus::silence) return DeviceInfoRead::unusable;
    const int32_t available_size = answer_number(available);
    // Read as unsigned, a negative number also fails this bound; -2 becomes 0xFFFFFFFE.
    if (static_cast<uint32_t>(available_size) > MAX_AVAILABLE_SIZE) return DeviceInfoRead::unusable;
    target.available_size = static_cast<uint32_t>(available_size);
    show(console, "Size available: %ld Byte\n", static_cast<long>(available_size));
    return DeviceInfoRead::complete;
}
