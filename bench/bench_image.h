// Firmware images for the benchmarks: random bytes, written to a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// The same seed gives the same image, so that runs can be compared.
std::vector<uint8_t> random_image(uint32_t size, uint32_t seed);
// Image bytes that travel as an escape pair in a data stream (0x13 and 0xA5).
uint64_t escaped_bytes(const std::vector<uint8_t>& image);

bool write_file(const std::filesystem::path& path, const std::string& text);

} // namespace bench
