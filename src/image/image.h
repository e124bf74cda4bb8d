// The firmware image and the file readers that fill it (Intel HEX, ELF,
// Motorola S-record).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ImageBuffer {
    std::vector<uint8_t> bytes; // empty until allocated; size is the available flash size
};

// false when the block cannot be had (a size of 0 counts as failed).
bool allocate_image(ImageBuffer& image, uint32_t size);
void release_image(ImageBuffer& image);

enum class HexLoad {
    ok,
    open_failed, // "File %s open failed !" printed
    bad_record,  // "File %s: bad record in line %lu !" or another fault of a line printed
    bad_file,    // "File %s: <what is wrong> !" printed (a fault of a file without lines)
    no_records,  // "File %s: no records found !" printed
    read_failed, // "File %s: read error in line %lu: <OS reason> !" printed
    too_large,   // a record lies beyond the image; nothing printed, the caller ends the run
};

// Clears the image to 0xFF and loads the named Intel HEX file; highest is the
// largest offset written (0 when none).
HexLoad load_hex_file(ImageBuffer& image, const std::string& name, uint32_t& highest);

// The same for a file in any format the program reads, told by its content:
// 0x7F 'E' 'L' 'F' at the start is ELF, 'S' and a digit at the start is
// Motorola S-record, everything else is Intel HEX.
HexLoad load_image_file(ImageBuffer& image, const std::string& name, uint32_t& highest);
