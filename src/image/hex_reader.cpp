#include "image/hex_reader.h"

#include "image/image.h"
#include "platform/console.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint8_t TYPE_DATA = 0x00;
constexpr uint8_t TYPE_END_OF_FILE = 0x01;
constexpr uint8_t TYPE_SEGMENT_ADDRESS = 0x02;
constexpr uint8_t TYPE_LINEAR_ADDRESS = 0x04;
constexpr uint8_t TYPE_LAST = 0x05;

// ':' , count, offset and type, 255 data pairs and the checksum pair: nothing
// past this can belong to a well-formed record, only blanks may follow.
constexpr size_t RECORD_CHARS_MAX = 1 + 8 + 2 * HEX_MAX_DATA + 2;

// Bits 16 to 31 of the running address carry from one record to the next;
// a narrower mask would fold addresses at or beyond 1 MiB into the flash.
constexpr uint32_t PAGE_MASK = 0xFFFF0000;

bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view from(std::string_view text, size_t position) {
    return position < text.size() ? text.substr(position) : std::string_view{};
}

bool read_byte_pair(std::string_view text, size_t position, uint8_t& value) {
    uint16_t pair = 0;
    if (parse_hex_digits(from(text, position), 2, pair) != 0) return false;
    value = static_cast<uint8_t>(pair);
    return true;
}

} // namespace

int parse_hex_digits(std::string_view text, int count, uint16_t& value) {
    uint16_t result = 0;
    int taken = 0;
    for (; taken < count && static_cast<size_t>(taken) < text.size(); ++taken) {
        char c = text[static_cast<size_t>(taken)];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            break;
        }
        result = static_cast<uint16_t>(result * 16 + digit);
    }
    value = result;
    return count - taken;
}

int16_t read_hex_record(std::FILE* file, uint32_t& address, uint8_t* data) {
    char line[RECORD_CHARS_MAX];
    size_t kept = 0;
    bool read_any = false;
    bool text_beyond = false;
    int c;
    while ((c = std::getc(file)) != EOF) {
        read_any = true;
        if (c == '\n') break;
        if (kept < sizeof line) {
            line[kept++] = static_cast<char>(c);
        } else if (!is_blank(c)) {
            text_beyond = true;
        }
    }
    if (std::ferror(file)) return HEX_READ_ERROR;
    if (!read_any) return HEX_END_OF_FILE;

    std::string_view text(line, kept);
    // An editor may have saved the file with a byte-order mark or indented a
    // record; skipping such a line as "not a record" would lose its data.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() && (text[0] == ' ' || text[0] == '\t'))
        text.remove_prefix(1);
    if (text.empty() || text[0] != ':') return HEX_NOT_A_RECORD;

    uint8_t count = 0;
    uint8_t offset_high = 0;
    uint8_t offset_low = 0;
    uint8_t type = 0;
    if (!read_byte_pair(text, 1, count) || !read_byte_pair(text, 3, offset_high) ||
        !read_byte_pair(text, 5, offset_low) || !read_byte_pair(text, 7, type)) {
        return HEX_BAD_RECORD;
    }
    if (type > TYPE_LAST) return HEX_BAD_RECORD;
    // The address records hold exactly one 16-bit value.
    if ((type == TYPE_SEGMENT_ADDRESS || type == TYPE_LINEAR_ADDRESS) && count != 2) {
        return HEX_BAD_RECORD;
    }

    unsigned sum = count + offset_high + offset_low + type;
    for (size_t i = 0; i < count; ++i) {
        if (!read_byte_pair(text, 9 + 2 * i, data[i])) return HEX_BAD_RECORD;
        sum += data[i];
    }
    const size_t checksum_at = 9 + 2 * size_t{count};
    uint8_t checksum = 0;
    if (!read_byte_pair(text, checksum_at, checksum)) return HEX_BAD_RECORD;
    if (((sum + checksum) & 0xFF) != 0) return HEX_BAD_RECORD;
    std::string_view rest = from(text, checksum_at + 2);
    if (text_beyond || !std::all_of(rest.begin(), rest.end(), is_blank)) return HEX_BAD_RECORD;

    const uint32_t offset = uint32_t{offset_high} << 8 | offset_low;
    address = (address & PAGE_MASK) + offset;
    switch (type) {
    case TYPE_DATA:
        return count;
    case TYPE_SEGMENT_ADDRESS:
        address = (uint32_t{data[0]} << 8 | data[1]) * 16;
        return 0;
    case TYPE_LINEAR_ADDRESS:
        address = (uint32_t{data[0]} << 8 | data[1]) << 16;
        return 0;
    default:
        // An end-of-file record does not end reading, so that concatenated
        // files load whole; start addresses mean nothing to the bootloader.
        return 0;
    }
}

HexLoad load_hex_file(ImageBuffer& image, const std::string& name, uint32_t& highest) {
    uint32_t address = 0;
    highest = 0;
    std::fill(image.bytes.begin(), image.bytes.end(), uint8_t{0xFF});

    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
        console_print("File %s open failed !\n", name.c_str());
        return HexLoad::open_failed;
    }

    const uint64_t available = image.bytes.size();
    uint8_t data[HEX_MAX_DATA];
    unsigned long line_number = 0;
    bool any_record = false;
    HexLoad result = HexLoad::ok;
    for (;;) {
        ++line_number;
        int16_t n = read_hex_record(file, address, data);
        if (n == HEX_END_OF_FILE) break;
        if (n == HEX_NOT_A_RECORD) continue;
        if (n == HEX_READ_ERROR) {
            console_print("File %s: read error in line %lu: %s !\n", name.c_str(), line_number,
                          std::strerror(errno));
            result = HexLoad::read_failed;
            break;
        }
        any_record = true;
        if (n == HEX_BAD_RECORD) {
            console_print("File %s: bad record in line %lu !\n", name.c_str(), line_number);
            result = HexLoad::bad_record;
            break;
        }
        if (n == 0) continue;
        // 64 bits, so that an address near 4 GiB cannot wrap past the check.
        if (uint64_t{address} + static_cast<uint64_t>(n) > available) {
            result = HexLoad::too_large;
            break;
        }
        std::copy_n(data, n, image.bytes.begin() + address);
        address += static_cast<uint32_t>(n);
        highest = std::max(highest, address - 1);
    }
    std::fclose(file);

    if (result == HexLoad::ok && !any_record) {
        console_print("File %s: no records found !\n", name.c_str());
        result = HexLoad::no_records;
    }
    return result;
}
