/*
 * Builds the benchmark's reproducible random images, counts their escaped bytes, and writes text
 * to a file.
 */
#include "bench_image.h"

#include <algorithm>
#include <fstream>
#include <random>

namespace bench {

std::vector<uint8_t> random_image(uint32_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    // Each byte is drawn uniformly from 0 to 255.
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> image(size);
    for (uint8_t& b : image)
        b = static_cast<uint8_t>(byte(generator));
    return image;
}

uint64_t escaped_bytes(const std::vector<uint8_t>& image) {
    // Each counted byte adds one byte to the data stream, so a stream holds the image size plus
    // this count.
    return static_cast<uint64_t>(std::count_if(image.begin(), image.end(),
                                               [](uint8_t b) { return b == 0x13 || b == 0xA5; }));
}

bool write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // The flushed stream's state reports whether the whole text was written.
    return static_cast<bool>(out.flush());
}

} // namespace bench
