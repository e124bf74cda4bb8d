// The ELF reader on arbitrary contents after the ELF magic, against images of
// many sizes: read from memory and read from a file through the format check,
// twice each, with the same outcome every time.
#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "image_file_checks.h"

#include "image/image.h"
#include "image/image_readers.h"
#include "support/fake_platform.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr uint32_t IMAGE_SIZES[] = {1, 16, 0x100, 0x1000, 0x8000, 0x10000, 0x40000};
const std::string NAME = "fw.elf";

ImageLoadSeen load_in_memory(ImageBuffer& image, const std::vector<uint8_t>& file) {
    ImageLoadSeen seen{};
    const size_t printed = fake::console().size();
    std::fill(image.bytes.begin(), image.bytes.end(), uint8_t{0xFF});
    seen.result = load_elf_bytes(image, file, NAME, seen.highest);
    seen.console = fake::console().substr(printed);
    seen.image = image.bytes;
    return seen;
}

ImageLoadSeen load_from_file(ImageBuffer& image, const std::string& path) {
    ImageLoadSeen seen{};
    const size_t printed = fake::console().size();
    // Left over from an earlier file: a load must not depend on it.
    std::fill(image.bytes.begin(), image.bytes.end(), uint8_t{0x00});
    seen.result = load_image_file(image, path, seen.highest);
    seen.console = fake::console().substr(printed);
    seen.image = image.bytes;
    return seen;
}

bool same(const ImageLoadSeen& a, const ImageLoadSeen& b) {
    return a.result == b.result && a.highest == b.highest && a.image == b.image;
}

} // namespace

std::string fuzz_elf_reader(const uint8_t* data, size_t size) {
    FuzzInput input{data, size};
    const uint32_t available = IMAGE_SIZES[input.byte() % std::size(IMAGE_SIZES)];
    std::vector<uint8_t> file = {0x7F, 'E', 'L', 'F'};
    const std::vector<uint8_t> rest = input.rest();
    file.insert(file.end(), rest.begin(), rest.end());

    fake::reset();
    ImageBuffer image;
    if (!allocate_image(image, available))
        return "no image of " + std::to_string(available) + " bytes";
    const ImageLoadSeen first = load_in_memory(image, file);
    std::string broken = broken_load_property(first, available, NAME);
    if (!broken.empty()) return broken;
    if (!same(first, load_in_memory(image, file))) return "two loads of one file differ";

    static MemoryFile memory;
    if (!memory_file_write(memory, "elf", file.data(), file.size())) return {};
    const ImageLoadSeen from_file = load_from_file(image, memory.path);
    broken = broken_load_property(from_file, available, memory.path);
    if (!broken.empty()) return "from a file: " + broken;
    if (!same(first, from_file)) return "the file and its bytes in memory load differently";
    return {};
}
