// An image as Intel HEX text, as toolchains write it: a header alone, so that
// the fuzzers and the benches, which leave the rest of the library out, use
// it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace support {

// One record with its checksum and line feed, appended to text.
inline void append_hex_record(std::string& text, uint8_t type, uint16_t offset, const uint8_t* data,
                              uint32_t count) {
    char pair[3];
    auto put = [&](uint8_t byte) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    };
    unsigned sum = count + (offset >> 8) + (offset & 0xFF) + type;
    text += ':';
    put(static_cast<uint8_t>(count));
    put(static_cast<uint8_t>(offset >> 8));
    put(static_cast<uint8_t>(offset & 0xFF));
    put(type);
    for (uint32_t i = 0; i < count; ++i) {
        put(data[i]);
        sum += data[i];
    }
    put(static_cast<uint8_t>(-sum & 0xFF));
    text += '\n';
}

// The image from address 0: 16 data bytes a record; a segment address record
// opens every further 64 KiB; an end-of-file record closes the text.
inline std::string hex_text(const std::vector<uint8_t>& image) {
    constexpr uint32_t RECORD_BYTES = 16;
    constexpr uint32_t SEGMENT_BYTES = 0x10000;
    std::string text;
    text.reserve(image.size() / RECORD_BYTES * 44 + 64);
    for (uint32_t at = 0; at < image.size(); at += RECORD_BYTES) {
        if (at % SEGMENT_BYTES == 0 && at != 0) {
            uint16_t segment = static_cast<uint16_t>(at / 16);
            const uint8_t value[2] = {static_cast<uint8_t>(segment >> 8),
                                      static_cast<uint8_t>(segment & 0xFF)};
            append_hex_record(text, 0x02, 0, value, 2);
        }
        uint32_t count = std::min<uint32_t>(RECORD_BYTES, static_cast<uint32_t>(image.size()) - at);
        append_hex_record(text, 0x00, static_cast<uint16_t>(at % SEGMENT_BYTES), image.data() + at,
                          count);
    }
    append_hex_record(text, 0x01, 0, nullptr, 0);
    return text;
}

} // namespace support
