// What every load of a file must keep, whatever its format and contents.
#pragma once

#include "image/image.h"

#include <cstdint>
#include <string>
#include <vector>

struct ImageLoadSeen {
    HexLoad result;
    uint32_t highest;
    std::string console;
    std::vector<uint8_t> image;
};

// Empty when the load kept its promises: an image of the same size; on
// success nothing printed, the highest address inside the image and nothing
// stored above it; a file that does not fit leaves the message to the caller;
// any other failure prints one line that names the file and ends in " !".
inline std::string broken_load_property(const ImageLoadSeen& seen, size_t available,
                                        const std::string& name) {
    if (seen.image.size() != available) return "the load changed the image's size";
    switch (seen.result) {
    case HexLoad::ok:
        if (!seen.console.empty()) return "a good file printed " + seen.console;
        if (seen.highest >= available) return "highest address beyond the image";
        for (size_t at = size_t{seen.highest} + 1; at < available; ++at) {
            if (seen.image[at] != 0xFF) return "a byte stored above the highest address";
        }
        return {};
    case HexLoad::too_large:
        if (!seen.console.empty()) return "a file too large printed " + seen.console;
        return {};
    default: {
        const std::string start = "File " + name + ":";
        const std::string& line = seen.console;
        if (line.rfind(start, 0) != 0 || !line.ends_with(" !\n") ||
            line.find('\n') != line.size() - 1)
            return "not one line naming the file: " + line;
        return {};
    }
    }
}
