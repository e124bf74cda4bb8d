// The readers behind load_image_file, each handed the file already open and
// told apart by its first bytes; each loads into the image as it stands.
#pragma once

#include "image/image.h"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

enum class FirstLine {
    whole,             // nothing of the file has been read
    rest_is_no_record, // the start of line 1 was read and cannot begin a record
};

HexLoad load_hex_stream(ImageBuffer& image, std::FILE* file, const std::string& name,
                        uint32_t& highest, FirstLine first_line);

// start: the characters of line 1 that were read already ("S" and a digit).
HexLoad load_srec_stream(ImageBuffer& image, std::FILE* file, std::string_view start,
                         const std::string& name, uint32_t& highest);

// start: the bytes that were read already (the ELF magic); the rest of the
// file is read whole.
HexLoad load_elf_stream(ImageBuffer& image, std::FILE* file, std::span<const uint8_t> start,
                        const std::string& name, uint32_t& highest);
// The same on the whole file's contents in memory.
HexLoad load_elf_bytes(ImageBuffer& image, std::span<const uint8_t> file, const std::string& name,
                       uint32_t& highest);
