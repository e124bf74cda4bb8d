// Takes a fuzz input apart from the front; past its end every read gives 0,
// so that any input, however short, describes one complete case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FuzzInput {
    const uint8_t* next;
    size_t left;

    bool empty() const { return left == 0; }
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *next++;
    }
    uint16_t word() {
        uint16_t high = byte();
        return static_cast<uint16_t>(high << 8 | byte());
    }
    std::vector<uint8_t> bytes(size_t count) {
        count = count < left ? count : left;
        std::vector<uint8_t> taken(next, next + count);
        next += count;
        left -= count;
        return taken;
    }
    std::vector<uint8_t> rest() { return bytes(left); }
};

// A file in memory that fopen can open by name, rewritten for every input.
struct MemoryFile {
    int fd = -1;
    std::string path;
};
// Replaces the contents; false when the file cannot be had.
bool memory_file_write(MemoryFile& file, const char* tag, const uint8_t* data, size_t size);
