// Small HEX files written at test time into the unit tests' scratch directory.
#pragma once

#include "support/hex_text.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

inline std::string scratch_path(const std::string& name) {
    std::filesystem::create_directories(FLASHWIRE_TEST_TMP);
    return std::string(FLASHWIRE_TEST_TMP) + "/" + name;
}

inline std::string write_fixture(const std::string& name, const std::string& text) {
    std::string path = scratch_path(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

// One well-formed record with its line feed.
inline std::string hex_record(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    std::string line;
    support::append_hex_record(line, type, offset, data.data(), static_cast<uint32_t>(data.size()));
    return line;
}

inline std::string data_record(uint16_t offset, const std::vector<uint8_t>& data) {
    return hex_record(0x00, offset, data);
}

// The image as a HEX file: 16-byte data records, a linear address record at
// each 64 KiB boundary, and an end-of-file record.
inline std::string hex_file_text(const std::vector<uint8_t>& image) {
    std::string text;
    for (size_t at = 0; at < image.size(); at += 16) {
        if (at % 0x10000 == 0 && at != 0)
            text += hex_record(0x04, 0,
                               {static_cast<uint8_t>(at >> 24), static_cast<uint8_t>(at >> 16)});
        size_t end = std::min(image.size(), at + 16);
        text += data_record(static_cast<uint16_t>(at),
                            std::vector<uint8_t>(image.begin() + static_cast<long>(at),
                                                 image.begin() + static_cast<long>(end)));
    }
    return text + ":00000001FF\n";
}
