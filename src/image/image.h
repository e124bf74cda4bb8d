// The firmware image and the Intel HEX reader that fills it.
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
    bad_record,  // "File %s: bad record in line %lu !" printed
    no_records,  // "File %s: no records found !" printed
    read_failed, // "File %s: read error in line %lu: <OS reason> !" printed
    too_large,   // a record lies beyond the image; nothing printed, the caller ends the run
};

// Clears the image to 0xFF and loads the named file; highest is the largest
// offset written (0 when none).
HexLoad load_hex_file(ImageBuffer& image, const std::string& name, uint32_t& highest);
