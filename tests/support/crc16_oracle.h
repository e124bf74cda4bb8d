// CRC-16/ARC (polynomial 0x8005 reflected as 0xA001, initial value 0) worked
// out bit by bit: the oracle that the tests check the program's table-driven
// CRC against, and so written without any of the program's code.
#pragma once

#include <cstdint>
#include <string_view>

namespace support {

constexpr uint16_t crc16_arc(uint16_t crc, uint8_t byte) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                        : static_cast<uint16_t>(crc >> 1);
    return crc;
}

// The CRC of a run of bytes (any container of bytes), carried on from crc.
template <typename Bytes> constexpr uint16_t crc16_arc(uint16_t crc, const Bytes& bytes) {
    for (auto byte : bytes)
        crc = crc16_arc(crc, static_cast<uint8_t>(byte));
    return crc;
}

// The check value of the CRC's catalogue entry: the oracle itself is right.
static_assert(crc16_arc(0, std::string_view("123456789")) == 0xBB3D);

} // namespace support
