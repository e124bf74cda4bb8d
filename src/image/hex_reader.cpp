#include "image/hex_reader.h"

#include "image/image.h"
#include "image/image_readers.h"
#include "image/text_line.h"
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

std::string_view from(std::string_view text, size_t position) {
    return position < text.size() ? text.substr(position) : std::string_view{};
}

bool read_byte_pair(std::string_view text, size_t position, uint8_t& value) {
    uint16_t pair = 0;
    if (parse_hex_digits(from(text, position), 2, pair) != 0) return false;
    value = static_cast<uint8_t>(pair);
    return true;
}

// One line of the file without its line feed, kept up to the longest record.
using HexLine = TextLine<RECORD_CHARS_MAX>;

// An editor may have saved the file with a byte-order mark or indented a
// record; skipping such a line as "not a record" would lose its data.
std::string_view without_lead_in(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() && (text[0] == ' ' || text[0] == '\t'))
        text.remove_prefix(1);
    return text;
}

struct RecordFields {
    uint8_t count = 0;
    uint16_t offset = 0;
    uint8_t type = 0;
};

// Decodes a line that starts with ':' into its fields and data (count bytes);
// false when it is not a well-formed record, its checksum included.
bool decode_record(std::string_view text, bool text_beyond, RecordFields& record, uint8_t* data) {
    uint8_t offset_high = 0;
    uint8_t offset_low = 0;
    if (!read_byte_pair(text, 1, record.count) || !read_byte_pair(text, 3, offset_high) ||
        !read_byte_pair(text, 5, offset_low) || !read_byte_pair(text, 7, record.type)) {
        return false;
    }
    if (record.type > TYPE_LAST) return false;
    // The address records hold exactly one 16-bit value.
    if ((record.type == TYPE_SEGMENT_ADDRESS || record.type == TYPE_LINEAR_ADDRESS) &&
        record.count != 2) {
        return false;
    }

    unsigned sum = record.count + offset_high + offset_low + record.type;
    for (size_t i = 0; i < record.count; ++i) {
        if (!read_byte_pair(text, 9 + 2 * i, data[i])) return false;
        sum += data[i];
    }
    const size_t checksum_at = 9 + 2 * size_t{record.count};
    uint8_t checksum = 0;
    if (!read_byte_pair(text, checksum_at, checksum)) return false;
    if (((sum + checksum) & 0xFF) != 0) return false;
    std::string_view rest = from(text, checksum_at + 2);
    if (text_beyond || !std::all_of(rest.begin(), rest.end(), is_blank)) return false;

    record.offset = static_cast<uint16_t>(offset_high << 8 | offset_low);
    return true;
}

// Moves the running address as the record demands; gives the count of data
// bytes it carries.
int apply_record(const RecordFields& record, const uint8_t* data, uint32_t& address) {
    address = (address & PAGE_MASK) + record.offset;
    switch (record.type) {
    case TYPE_DATA:
        return record.count;
    case TYPE_SEGMENT_ADDRESS:
        address = (uint32_t{data[0]} << 8 | data[1]) * 16;
        return 0;
    case TYPE_LINEAR_ADDRESS:
        address = (uint32_t{data[0]} << 8 | data[1]) << 16;
        return 0;
    case TYPE_END_OF_FILE:
        // Reading goes on, so that concatenated files load whole.
        return 0;
    default:
        // Start addresses mean nothing to the bootloader.
        return 0;
    }
}

// The rest of a line whose start was read already and cannot begin a record.
HexRead skip_hex_line(std::FILE* file) {
    HexLine rest;
    switch (read_text_line(file, rest)) {
    case LineRead::error:
        return {HexResult::read_error, 0};
    case LineRead::end_of_file:
        // The line that was started ends with the file.
        return {HexResult::end_of_file, 0};
    case LineRead::line:
        break;
    }
    return {HexResult::not_a_record, 0};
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

HexRead read_hex_record(std::FILE* file, uint32_t& address, uint8_t* data) {
    HexLine line;
    switch (read_text_line(file, line)) {
    case LineRead::error:
        return {HexResult::read_error, 0};
    case LineRead::end_of_file:
        return {HexResult::end_of_file, 0};
    case LineRead::line:
        break;
    }
    std::string_view text = without_lead_in(line.text());
    if (text.empty() || text[0] != ':') return {HexResult::not_a_record, 0};
    RecordFields record;
    if (!decode_record(text, line.text_beyond, record, data)) return {HexResult::bad_record, 0};
    return {HexResult::record, apply_record(record, data, address)};
}

HexLoad load_hex_file(ImageBuffer& image, const std::string& name, uint32_t& highest) {
    highest = 0;
    std::fill(image.bytes.begin(), image.bytes.end(), uint8_t{0xFF});

    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
        console_print("File %s open failed !\n", name.c_str());
        return HexLoad::open_failed;
    }
    const HexLoad result = load_hex_stream(image, file, name, highest, FirstLine::whole);
    std::fclose(file);
    return result;
}

HexLoad load_hex_stream(ImageBuffer& image, std::FILE* file, const std::string& name,
                        uint32_t& highest, FirstLine first_line) {
    uint32_t address = 0;
    highest = 0;
    const uint64_t available = image.bytes.size();
    uint8_t data[HEX_MAX_DATA];
    unsigned long line_number = 0;
    bool any_record = false;
    HexLoad result = HexLoad::ok;
    for (;;) {
        ++line_number;
        const HexRead read = line_number == 1 && first_line == FirstLine::rest_is_no_record
                                 ? skip_hex_line(file)
                                 : read_hex_record(file, address, data);
        if (read.result == HexResult::end_of_file) break;
        if (read.result == HexResult::not_a_record) continue;
        if (read.result == HexResult::read_error) {
            console_print("File %s: read error in line %lu: %s !\n", name.c_str(), line_number,
                          std::strerror(errno));
            result = HexLoad::read_failed;
            break;
        }
        any_record = true;
        if (read.result == HexResult::bad_record) {
            console_print("File %s: bad record in line %lu !\n", name.c_str(), line_number);
            result = HexLoad::bad_record;
            break;
        }
        const int n = read.count;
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

    if (result == HexLoad::ok && !any_record) {
        console_print("File %s: no records found !\n", name.c_str());
        result = HexLoad::no_records;
    }
    return result;
}
