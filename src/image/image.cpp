/*
 * Allocates the image filled with 0xFF and gives its memory back again, also after a failed
 * allocation.
 */
#include "image/image.h"

#include <new>

bool allocate_image(ImageBuffer& image, uint32_t size) {
    if (size == 0) return false;
    try {
        image.bytes.assign(size, 0xFF);
    } catch (const std::bad_alloc&) {
        release_image(image);
        return false;
    }
    return true;
}

void release_image(ImageBuffer& image) {
    // Swapping with an empty vector frees the capacity as well, which clear would keep.
    std::vector<uint8_t>().swap(image.bytes);
}
