#include "image/image.h"

#include <algorithm>
#include <new>

ImageBuffer image_buffer;

bool allocate_image(uint32_t size) {
    if (size == 0) return false;
    try {
        image_buffer.bytes.assign(size, 0xFF);
    } catch (const std::bad_alloc&) {
        release_image();
        return false;
    }
    return true;
}

void release_image() {
    std::vector<uint8_t>().swap(image_buffer.bytes);
}

void fill_image(uint8_t value) {
    std::fill(image_buffer.bytes.begin(), image_buffer.bytes.end(), value);
}

void store_image_bytes(uint32_t offset, const uint8_t* bytes, uint32_t count) {
    std::copy_n(bytes, count, image_buffer.bytes.begin() + offset);
}

uint8_t read_image_byte(uint32_t offset) {
    return image_buffer.bytes[offset];
}
