// The S-record reader on arbitrary text whose first line starts as an
// S-record's does, against images of many sizes: loaded twice from a file
// through the format check, with the same outcome both times.
#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "image_file_checks.h"

#include "image/image.h"
#include "support/fake_platform.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr uint32_t IMAGE_SIZES[] = {1,      2,       16,      0x100,   0x8000,
                                    0xFFFF, 0x10000, 0x10001, 0x20000, 0x40000};

ImageLoadSeen load(ImageBuffer& image, const std::string& path, uint8_t left_over) {
    ImageLoadSeen seen{};
    const size_t printed = fake::console().size();
    // Left over from an earlier file: a load must not depend on it.
    std::fill(image.bytes.begin(), image.bytes.end(), left_over);
    seen.result = load_image_file(image, path, seen.highest);
    seen.console = fake::console().substr(printed);
    seen.image = image.bytes;
    return seen;
}

} // namespace

std::string fuzz_srec_reader(const uint8_t* data, size_t size) {
    FuzzInput input{data, size};
    const uint32_t available = IMAGE_SIZES[input.byte() % std::size(IMAGE_SIZES)];
    std::vector<uint8_t> text = input.rest();
    // Only a file that starts with 'S' and a digit reaches the reader.
    if (text.size() < 2 || text[0] != 'S' || text[1] < '0' || text[1] > '9')
        text.insert(text.begin(), {'S', '1'});

    static MemoryFile file;
    if (!memory_file_write(file, "srec", text.data(), text.size())) return {};
    fake::reset();
    ImageBuffer image;
    if (!allocate_image(image, available))
        return "no image of " + std::to_string(available) + " bytes";
    const ImageLoadSeen first = load(image, file.path, 0x00);
    const ImageLoadSeen second = load(image, file.path, 0x5A);

    const std::string broken = broken_load_property(first, available, file.path);
    if (!broken.empty()) return broken;
    if (first.result != second.result || first.highest != second.highest ||
        first.image != second.image || first.console != second.console)
        return "two loads of one file differ";
    // A line number past the file's lines would point the user nowhere.
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    const size_t in_line = first.console.find(" line ");
    if (in_line != std::string::npos && std::stoul(first.console.substr(in_line + 6)) > lines)
        return "a line number beyond the file: " + first.console;
    return {};
}
