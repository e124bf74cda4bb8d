// Small ELF and S-record files made at test time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// elf_fields turns this shape into the offsets at which elf_file writes.
struct ElfShape {
    int bits; // 32 or 64
    bool big_endian;
};

// Values written as each program header's p_type, as in the ELF standard.
constexpr uint32_t SEGMENT_LOAD = 1;
constexpr uint32_t SEGMENT_NOTE = 4;

struct ElfSegment {
    uint32_t type;
    uint64_t physical; // the load address
    uint64_t virtual_address;
    std::vector<uint8_t> bytes;
    // elf_file writes p_memsz as the byte count plus this, so a nonzero value makes the memory
    // image larger than the file part.
    uint64_t zero_fill = 0; // memory size beyond the file size
};

// Where the fields lie that tests break on purpose.
struct ElfFields {
    // The first row holds file-header places: e_phoff, e_phentsize, e_phnum and the program header
    // size. The second row holds places inside a program header (p_offset, p_paddr, p_filesz), and
    // word is the address width in bytes.
    size_t header_size, table_offset_at, entry_size_at, entry_count_at, entry_size;
    size_t offset_at, physical_at, file_size_at, word;
};

inline ElfFields elf_fields(const ElfShape& shape) {
    // For 32 bits: a 52-byte header, e_phoff at 28, e_phentsize at 42 and e_phnum at 44; 32-byte
    // program headers with p_offset at 4, p_paddr at 12 and p_filesz at 16; 4-byte words. The
    // 64-bit row keeps the same order.
    if (shape.bits == 32) return {52, 28, 42, 44, 32, 4, 12, 16, 4};
    return {64, 32, 54, 56, 56, 8, 24, 32, 8};
}

inline void put_field(std::string& file, size_t at, uint64_t value, size_t width, bool big_endian) {
    // Grows the file with zeros, so a field can be written past the current end.
    if (file.size() < at + width) file.resize(at + width, '\0');
    for (size_t i = 0; i < width; ++i) {
        // For example 0x1234 at width 2: big-endian puts 0x12 then 0x34, and little-endian puts
        // 0x34 then 0x12.
        const size_t shift = 8 * (big_endian ? width - 1 - i : i);
        file[at + i] = static_cast<char>(value >> shift);
    }
}

// An executable: the file header, the program headers right after it, then
// the segments' bytes one after another.
inline std::string elf_file(const ElfShape& shape, const std::vector<ElfSegment>& segments) {
    const ElfFields f = elf_fields(shape);
    const bool big = shape.big_endian;
    std::string file(f.header_size, '\0');
    file[0] = 0x7F;
    file[1] = 'E';
    file[2] = 'L';
    file[3] = 'F';
    // e_ident class 1 or 2 for 32 or 64 bits, then data encoding 1 for little-endian and 2 for
    // big-endian, then version 1.
    file[4] = static_cast<char>(shape.bits == 32 ? 1 : 2);
    file[5] = static_cast<char>(big ? 2 : 1);
    file[6] = 1;
    put_field(file, 16, 2, 2, big); // an executable
    put_field(file, 20, 1, 4, big); // version
    put_field(file, f.table_offset_at, f.header_size, f.word, big);
    put_field(file, f.entry_size_at, f.entry_size, 2, big);
    put_field(file, f.entry_count_at, segments.size(), 2, big);
    // header_size - 12 is e_ehsize in both layouts: offset 40 for 32 bits and 52 for 64 bits.
    put_field(file, f.header_size - 12, f.header_size, 2, big); // the header's own size

    // The segment bytes start after the last program header. For example, 32 bits with two
    // segments gives 52 + 2 * 32 = 116.
    size_t data_at = f.header_size + segments.size() * f.entry_size;
    file.resize(data_at, '\0');
    for (size_t i = 0; i < segments.size(); ++i) {
        const ElfSegment& s = segments[i];
        const size_t header = f.header_size + i * f.entry_size;
        const size_t w = f.word;
        put_field(file, header, s.type, 4, big);
        // Each p_offset is the running data_at, so it matches where the bytes are appended below,
        // one segment after another.
        put_field(file, header + f.offset_at, data_at, w, big);
        // p_vaddr lies one word before p_paddr in both layouts: 8 against 12, and 16 against 24.
        put_field(file, header + f.physical_at - w, s.virtual_address, w, big); // p_vaddr
        put_field(file, header + f.physical_at, s.physical, w, big);
        put_field(file, header + f.file_size_at, s.bytes.size(), w, big);
        put_field(file, header + f.file_size_at + w, s.bytes.size() + s.zero_fill, w,
                  big); // p_memsz
        file.append(s.bytes.begin(), s.bytes.end());
        data_at += s.bytes.size();
    }
    return file;
}

// One S-record with its count and checksum; address_size is 2, 3 or 4 bytes.
inline std::string srec_record(int type, uint32_t address, const std::vector<uint8_t>& data,
                               size_t address_size, const char* line_end = "\n") {
    // The count covers address, data and checksum. For example, a 2-byte address with 3 data bytes
    // gives 6.
    std::vector<uint8_t> fields = {static_cast<uint8_t>(address_size + data.size() + 1)};
    // The address goes most significant byte first; i runs from address_size - 1 down to 0.
    for (size_t i = address_size; i-- > 0;)
        fields.push_back(static_cast<uint8_t>(address >> (8 * i)));
    fields.insert(fields.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : fields)
        sum += b;
    // Ones' complement of the low byte of the sum. For example, count 3 and address 0x0010 with no
    // data sum to 0x13, giving 0xEC.
    fields.push_back(static_cast<uint8_t>(~sum));
    std::string line = "S" + std::to_string(type);
    char pair[3];
    for (uint8_t b : fields) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        line += pair;
    }
    return line + line_end;
}
