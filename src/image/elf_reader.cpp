// The ELF reader: the file header and the program headers, nothing more. The
// bytes the chip needs are those of the loadable segments, placed at their
// physical (load) addresses, which is where initialised data waits to be
// copied to RAM by the start-up code.
#include "image/image.h"
#include "image/image_readers.h"
#include "platform/console.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr size_t IDENT_CLASS = 4;
constexpr size_t IDENT_DATA = 5;
constexpr size_t IDENT_SIZE = 16;
constexpr uint8_t CLASS_32 = 1;
constexpr uint8_t CLASS_64 = 2;
constexpr uint8_t DATA_LITTLE_ENDIAN = 1;
constexpr uint8_t DATA_BIG_ENDIAN = 2;
constexpr uint32_t SEGMENT_LOAD = 1;
// A program header count of 0xFFFF means that the true count lies elsewhere,
// in the first section header; no firmware comes near it.
constexpr uint64_t COUNT_ELSEWHERE = 0xFFFF;

// Where the fields this reader needs lie, and how wide they are, in each class.
struct Layout {
    size_t header_size;
    size_t table_offset_at; // e_phoff
    size_t entry_size_at;   // e_phentsize (16-bit)
    size_t entry_count_at;  // e_phnum (16-bit)
    size_t entry_size;      // the smallest program header
    size_t offset_at;       // p_offset
    size_t address_at;      // p_paddr
    size_t file_size_at;    // p_filesz
    size_t word;            // width of e_phoff, p_offset, p_paddr and p_filesz
};

constexpr Layout LAYOUT_32 = {52, 28, 42, 44, 32, 4, 12, 16, 4};
constexpr Layout LAYOUT_64 = {64, 32, 54, 56, 56, 8, 24, 32, 8};

class ElfBytes {
  public:
    ElfBytes(std::span<const uint8_t> bytes, bool big_endian)
        : bytes_(bytes), big_endian_(big_endian) {}

    // The caller has made sure that the field lies inside the file.
    uint64_t field(uint64_t at, size_t width) const {
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            const uint64_t byte = bytes_[static_cast<size_t>(at) + i];
            value |= big_endian_ ? byte << 8 * (width - 1 - i) : byte << 8 * i;
        }
        return value;
    }

  private:
    std::span<const uint8_t> bytes_;
    bool big_endian_;
};

// True when count bytes from at lie inside a file of size bytes, without
// letting the sum wrap.
bool inside(uint64_t at, uint64_t count, uint64_t size) {
    return at <= size && count <= size - at;
}

HexLoad bad_file(const std::string& name, const char* what) {
    console_print("File %s: %s !\n", name.c_str(), what);
    return HexLoad::bad_file;
}

// The layout of the file's class, or null once the fault has been shown.
const Layout* read_ident(std::span<const uint8_t> file, const std::string& name) {
    if (file.size() < IDENT_SIZE) {
        bad_file(name, "truncated ELF header");
        return nullptr;
    }
    const uint8_t elf_class = file[IDENT_CLASS];
    const uint8_t data = file[IDENT_DATA];
    if (elf_class != CLASS_32 && elf_class != CLASS_64) {
        console_print("File %s: ELF class %u is neither 32- nor 64-bit !\n", name.c_str(),
                      unsigned{elf_class});
        return nullptr;
    }
    if (data != DATA_LITTLE_ENDIAN && data != DATA_BIG_ENDIAN) {
        console_print("File %s: ELF byte order %u is neither little- nor big-endian !\n",
                      name.c_str(), unsigned{data});
        return nullptr;
    }
    const Layout& layout = elf_class == CLASS_32 ? LAYOUT_32 : LAYOUT_64;
    if (file.size() < layout.header_size) {
        bad_file(name, "truncated ELF header");
        return nullptr;
    }
    return &layout;
}

// Where the program headers lie.
struct HeaderTable {
    uint64_t offset = 0;
    uint64_t entry_size = 0;
    uint64_t count = 0;
};

// False once the fault has been shown.
bool read_header_table(const ElfBytes& elf, const Layout& layout, uint64_t file_size,
                       const std::string& name, HeaderTable& table) {
    table.offset = elf.field(layout.table_offset_at, layout.word);
    table.entry_size = elf.field(layout.entry_size_at, 2);
    table.count = elf.field(layout.entry_count_at, 2);
    if (table.count == COUNT_ELSEWHERE) {
        bad_file(name, "too many ELF program headers");
        return false;
    }
    if (table.count > 0 && table.entry_size < layout.entry_size) {
        console_print("File %s: ELF program header size %lu is too small !\n", name.c_str(),
                      static_cast<unsigned long>(table.entry_size));
        return false;
    }
    // count and entry size are 16-bit: their product cannot wrap.
    if (!inside(table.offset, table.count * table.entry_size, file_size)) {
        bad_file(name, "ELF program headers lie outside the file");
        return false;
    }
    return true;
}

// A loadable segment's bytes in the file, and where they go.
struct Segment {
    uint64_t index;
    uint64_t offset;
    uint64_t address;
    uint64_t size;
};

// Copies the segment into the image. loaded tells which image bytes earlier
// segments have set: they may be set again only to the same value.
HexLoad load_segment(ImageBuffer& image, std::span<const uint8_t> file, const Segment& segment,
                     std::vector<bool>& loaded, const std::string& name) {
    if (!inside(segment.offset, segment.size, file.size())) {
        console_print("File %s: ELF segment %lu lies outside the file !\n", name.c_str(),
                      static_cast<unsigned long>(segment.index));
        return HexLoad::bad_file;
    }
    if (!inside(segment.address, segment.size, image.bytes.size())) return HexLoad::too_large;

    const uint8_t* bytes = file.data() + segment.offset;
    for (uint64_t i = 0; i < segment.size; ++i) {
        const size_t at = static_cast<size_t>(segment.address + i);
        if (loaded[at] && image.bytes[at] != bytes[i]) {
            console_print("File %s: ELF segment %lu overlaps an earlier one with different "
                          "bytes at 0x%lX !\n",
                          name.c_str(), static_cast<unsigned long>(segment.index),
                          static_cast<unsigned long>(at));
            return HexLoad::bad_file;
        }
        image.bytes[at] = bytes[i];
        loaded[at] = true;
    }
    return HexLoad::ok;
}

} // namespace

HexLoad load_elf_bytes(ImageBuffer& image, std::span<const uint8_t> file, const std::string& name,
                       uint32_t& highest) {
    highest = 0;
    const Layout* layout = read_ident(file, name);
    if (layout == nullptr) return HexLoad::bad_file;
    const ElfBytes elf(file, file[IDENT_DATA] == DATA_BIG_ENDIAN);
    HeaderTable table;
    if (!read_header_table(elf, *layout, file.size(), name, table)) return HexLoad::bad_file;

    std::vector<bool> loaded(image.bytes.size(), false);
    bool any_bytes = false;
    for (uint64_t index = 0; index < table.count; ++index) {
        const uint64_t header = table.offset + index * table.entry_size;
        if (elf.field(header, 4) != SEGMENT_LOAD) continue;
        const Segment segment{index, elf.field(header + layout->offset_at, layout->word),
                              elf.field(header + layout->address_at, layout->word),
                              elf.field(header + layout->file_size_at, layout->word)};
        // The rest of the segment up to its memory size is zero-filled RAM
        // that the start-up code clears: nothing of it goes to the flash.
        if (segment.size == 0) continue;
        const HexLoad copied = load_segment(image, file, segment, loaded, name);
        if (copied != HexLoad::ok) return copied;
        any_bytes = true;
        highest = std::max(highest, static_cast<uint32_t>(segment.address + segment.size - 1));
    }
    if (!any_bytes) return bad_file(name, "no loadable bytes in the ELF file");
    return HexLoad::ok;
}

HexLoad load_elf_stream(ImageBuffer& image, std::FILE* file, std::span<const uint8_t> start,
                        const std::string& name, uint32_t& highest) {
    std::vector<uint8_t> contents;
    try {
        contents.assign(start.begin(), start.end());
        uint8_t chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
            contents.insert(contents.end(), chunk, chunk + got);
    } catch (const std::bad_alloc&) {
        return bad_file(name, "ELF file too large to read");
    }
    if (std::ferror(file)) {
        console_print("File %s: read error: %s !\n", name.c_str(), std::strerror(errno));
        return HexLoad::read_failed;
    }
    return load_elf_bytes(image, contents, name, highest);
}
