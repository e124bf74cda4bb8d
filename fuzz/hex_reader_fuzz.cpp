// The HEX reader on arbitrary file contents: any bytes, any line lengths, a
// last line with or without its line feed, against images of many sizes.
#include "fuzz_input.h"
#include "fuzz_targets.h"

#include "image/hex_reader.h"
#include "image/image.h"
#include "support/fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

namespace {

// Sizes around the page and block boundaries that addresses cross.
constexpr uint32_t IMAGE_SIZES[] = {1,      2,       16,      0x100,   0x8000,
                                    0xFFFF, 0x10000, 0x10001, 0x20000, 0x40000};

std::string read_records_in_memory(const uint8_t* text, size_t length) {
    if (length == 0) return {}; // fmemopen refuses an empty buffer
    std::FILE* file = fmemopen(const_cast<uint8_t*>(text), length, "rb");
    if (file == nullptr) return {};
    // On the heap, so that a record written past its end is seen at once.
    std::vector<uint8_t> data(HEX_MAX_DATA);
    uint32_t address = 0;
    std::string broken;
    // Every call takes at least one character or reports the end.
    for (size_t calls = 0;; ++calls) {
        if (calls > length) {
            broken = "read_hex_record does not move through the file";
            break;
        }
        const HexRead read = read_hex_record(file, address, data.data());
        if (read.count < 0 || read.count > HEX_MAX_DATA ||
            (read.result != HexResult::record && read.count != 0)) {
            broken = "read_hex_record gave " + std::to_string(read.count) + " bytes";
            break;
        }
        if (read.result == HexResult::end_of_file || read.result == HexResult::read_error) break;
    }
    std::fclose(file);
    return broken;
}

struct Load {
    HexLoad result;
    uint32_t highest;
    std::vector<uint8_t> image;
};

Load load(ImageBuffer& image, const std::string& path) {
    Load done{};
    done.result = load_hex_file(image, path, done.highest);
    done.image = image.bytes;
    return done;
}

} // namespace

std::string fuzz_hex_reader(const uint8_t* data, size_t size) {
    FuzzInput input{data, size};
    const uint32_t available = IMAGE_SIZES[input.byte() % std::size(IMAGE_SIZES)];
    const uint8_t* text = input.next;
    const size_t length = input.left;

    std::string broken = read_records_in_memory(text, length);
    if (!broken.empty()) return broken;

    static MemoryFile file;
    if (!memory_file_write(file, "hex", text, length)) return {};
    fake::reset();
    ImageBuffer image;
    if (!allocate_image(image, available))
        return "no image of " + std::to_string(available) + " bytes";
    // Left over from an earlier file: a load must not depend on it.
    std::fill(image.bytes.begin(), image.bytes.end(), uint8_t{0x00});
    const Load first = load(image, file.path);
    const Load second = load(image, file.path);

    if (first.image.size() != available) return "the load changed the image's size";
    if (first.result != second.result || first.highest != second.highest ||
        first.image != second.image)
        return "two loads of one file differ";
    if (first.result == HexLoad::ok) {
        if (first.highest >= available) return "highest address beyond the image";
        for (uint32_t at = first.highest + 1; at < available; ++at) {
            if (first.image[at] != 0xFF) return "a byte stored above the highest address";
        }
    }
    return {};
}
