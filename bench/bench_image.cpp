#include "bench_image.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

namespace bench {

namespace {

constexpr uint32_t RECORD_BYTES = 16;
constexpr uint32_t SEGMENT_BYTES = 0x10000;

void append_record(std::string& text, uint8_t type, uint16_t offset, const uint8_t* data,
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

} // namespace

std::vector<uint8_t> random_image(uint32_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> image(size);
    for (uint8_t& b : image)
        b = static_cast<uint8_t>(byte(generator));
    return image;
}

std::string hex_text(const std::vector<uint8_t>& image) {
    std::string text;
    text.reserve(image.size() / RECORD_BYTES * 44 + 64);
    for (uint32_t at = 0; at < image.size(); at += RECORD_BYTES) {
        if (at % SEGMENT_BYTES == 0 && at != 0) {
            uint16_t segment = static_cast<uint16_t>(at / 16);
            const uint8_t value[2] = {static_cast<uint8_t>(segment >> 8),
                                      static_cast<uint8_t>(segment & 0xFF)};
            append_record(text, 0x02, 0, value, 2);
        }
        uint32_t count = std::min<uint32_t>(RECORD_BYTES, static_cast<uint32_t>(image.size()) - at);
        append_record(text, 0x00, static_cast<uint16_t>(at % SEGMENT_BYTES), image.data() + at,
                      count);
    }
    append_record(text, 0x01, 0, nullptr, 0);
    return text;
}

uint64_t escaped_bytes(const std::vector<uint8_t>& image) {
    return static_cast<uint64_t>(std::count_if(image.begin(), image.end(),
                                               [](uint8_t b) { return b == 0x13 || b == 0xA5; }));
}

bool write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

} // namespace bench
