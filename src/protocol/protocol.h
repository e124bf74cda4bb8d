// The bootloader protocol: byte codes, value answers, CRC check, handshake,
// device information and the program and verify streams. docs/protocol.md
// describes the protocol for firmware writers.
#pragma once

#include "base/result.h"
#include "image/image.h"
#include "link/serial_link.h"
#include "protocol/run_console.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr uint8_t LEAD_BYTE = 0xA5;
constexpr uint8_t END_OF_DATA = 0x80;

constexpr uint8_t CMD_GET_VERSION = 0x00;
constexpr uint8_t CMD_GET_BUFFER_SIZE = 0x01;
constexpr uint8_t CMD_GET_SIGNATURE = 0x02;
constexpr uint8_t CMD_GET_AVAILABLE_SIZE = 0x03;
constexpr uint8_t CMD_PROGRAM = 0x04;
constexpr uint8_t CMD_EXIT = 0x05;
constexpr uint8_t CMD_CRC_CHECK = 0x06;
constexpr uint8_t CMD_VERIFY = 0x07;

constexpr uint8_t RPL_CONNECTED = 0xA6;
constexpr uint8_t RPL_UNSUPPORTED = 0xA7;
constexpr uint8_t RPL_VALUE = 0xA8;
constexpr uint8_t RPL_CONTINUE = 0xA9;
constexpr uint8_t RPL_OK = 0xAA;
constexpr uint8_t RPL_FAIL = 0xAB;

// Waits in ticks (18.2 a second).
constexpr int16_t ANSWER_TICKS = 5;
constexpr int16_t BLOCK_ACK_TICKS = 72;

struct TargetInfo {
    uint32_t available_size = 0; // at most 0x40000
    uint16_t buffer_size = 0;    // 0 stands for 65536
};

// LEAD_BYTE, then the code.
void send_command(SerialLink& link, uint8_t code);

enum class AnswerStatus { value, silence, protocol_error };
struct Answer {
    AnswerStatus status;
    uint32_t value; // 0..0xFFFFFF when status is value
};
// One value answer: A8, a length byte, length - 1 value bytes (high first), AA.
Answer read_answer(SerialLink& link);
// The answer as one number, as the device information shows it: the value,
// -1 for silence, -2 for a protocol error.
int32_t answer_number(const Answer& answer);

enum class CrcCheck { confirmed, not_confirmed, not_offered };
CrcCheck crc_check(SerialLink& link);

// A modem line held on for a moment before the first init byte, for boards
// whose reset hangs on DTR or RTS; both lines end off.
struct ResetPulse {
    bool dtr = false;
    bool rts = false;
    int32_t ms = 0; // 0: no pulse
};

enum class Connect { connected, aborted, timed_out, open_failed };
struct ConnectRequest {
    LinkOptions link;
    std::string init_string; // the bytes before the init buffer's terminating zero
    // Opens the port that the options chose (or gives the line to show).
    std::function<PortOpen(const LinkOptions&)> open_port;
    // Gives up when the target has not answered this long after the first
    // init byte; 0 waits until it answers or a key is pressed.
    int64_t timeout_ns = 0;
    ResetPulse reset{};
};
// "COM n at rate Baud:  ", the line that starts a connection.
void announce_port(const LinkOptions& options, RunConsole& console);
// Announces the port, opens it, pulses the reset line when asked, and repeats
// the init string until the target answers, a key is pressed or the request's
// time-out passes. With open_failed, the message is the line to show.
Result<Connect> connect_target(SerialLink& link, const ConnectRequest& request,
                               RunConsole& console);

enum class DeviceInfoRead { complete, unusable };
// The name shown after the signature, from the target list; the caller reads
// the list, so that the exchange opens no file.
using TargetNamer = std::function<std::string(uint32_t signature)>;
DeviceInfoRead read_device_info(SerialLink& link, TargetInfo& target,
                                const TargetNamer& target_name, RunConsole& console);

enum class TransferMode { program, verify };
enum class Transfer { done, failed };
// Sends the image loaded from the file name, its bytes up to highest, as the
// program or the verify stream.
Transfer transfer_image(SerialLink& link, const TargetInfo& target, const ImageBuffer& image,
                        uint32_t highest, const std::string& name, TransferMode mode,
                        RunConsole& console);
