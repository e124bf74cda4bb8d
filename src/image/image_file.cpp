#include "image/image.h"
#include "image/image_readers.h"
#include "platform/console.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr uint8_t ELF_MAGIC[] = {0x7F, 'E', 'L', 'F'};

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Tells the format by the first bytes and hands the file on. The file is read
// once, never rewound, so that a pipe loads as well as a file: a byte read to
// tell the format and not needed is pushed back (one is all a stream takes
// back for sure), and a first line whose start was read is one that no
// Intel HEX record can begin.
HexLoad load_by_content(ImageBuffer& image, std::FILE* file, const std::string& name,
                        uint32_t& highest) {
    const int first = std::getc(file);
    if (first == ELF_MAGIC[0]) {
        uint8_t magic[std::size(ELF_MAGIC)] = {ELF_MAGIC[0]};
        size_t matched = 1;
        int c = EOF;
        while (matched < std::size(ELF_MAGIC) && (c = std::getc(file)) == ELF_MAGIC[matched])
            magic[matched++] = static_cast<uint8_t>(c);
        if (matched == std::size(ELF_MAGIC))
            return load_elf_stream(image, file, magic, name, highest);
        if (c != EOF) std::ungetc(c, file);
        return load_hex_stream(image, file, name, highest, FirstLine::rest_is_no_record);
    }
    if (first == 'S') {
        const int second = std::getc(file);
        if (is_digit(second)) {
            const char start[] = {'S', static_cast<char>(second)};
            return load_srec_stream(image, file, {start, sizeof start}, name, highest);
        }
        if (second != EOF) std::ungetc(second, file);
        return load_hex_stream(image, file, name, highest, FirstLine::rest_is_no_record);
    }
    if (first != EOF) std::ungetc(first, file);
    return load_hex_stream(image, file, name, highest, FirstLine::whole);
}

} // namespace

HexLoad load_image_file(ImageBuffer& image, const std::string& name, uint32_t& highest) {
    highest = 0;
    std::fill(image.bytes.begin(), image.bytes.end(), uint8_t{0xFF});

    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
        console_print("File %s open failed !\n", name.c_str());
        return HexLoad::open_failed;
    }
    const HexLoad result = load_by_content(image, file, name, highest);
    std::fclose(file);
    return result;
}
