// The bootloader protocol: byte codes, value answers, CRC check, handshake,
// device information and the program and verify streams.
#pragma once

#include <cstdint>
#include <string>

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

extern TargetInfo target_info;

// One value answer: 0..0xFFFFFF, -1 silence, -2 protocol error.
int32_t read_answer();
// 0 confirmed, 1 not confirmed, 2 check not offered.
int16_t crc_check();
// 0 connected, 1 aborted by a key.
int16_t connect_target();
// 0 target_info filled, 1 unusable.
int16_t read_device_info();
// The name shown after the signature: the matched name, an empty text, or
// the definition file's own path (see the definition file lookup).
std::string lookup_target_name(uint32_t signature, const std::string& program_path);

// Results of transfer_image besides 0 (success) and 1 (failure).
constexpr int16_t TRANSFER_TOO_LARGE = 2; // the HEX file does not fit the target
int16_t transfer_image(const std::string& name, int verify);
