// The Motorola S-record reader. A record is 'S', its type digit, a count of
// the bytes that follow (address, data and checksum), an address of 2, 3 or 4
// bytes, the data, and a checksum that makes the sum of every byte from the
// count on 0xFF; each byte is two hex digits.
#include "image/hex_reader.h"
#include "image/image.h"
#include "image/image_readers.h"
#include "image/text_line.h"
#include "platform/console.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t COUNT_MAX = 255;
// 'S', the type, then count bytes of two digits each.
constexpr size_t RECORD_CHARS_MAX = 2 + 2 * (1 + COUNT_MAX);

enum class RecordKind { header, data, count, end, reserved };

struct RecordType {
    RecordKind kind;
    size_t address_size; // bytes
};

// S0 to S9 by their digit.
constexpr RecordType RECORD_TYPES[] = {
    {RecordKind::header, 2}, {RecordKind::data, 2},     {RecordKind::data, 3},
    {RecordKind::data, 4},   {RecordKind::reserved, 0}, {RecordKind::count, 2},
    {RecordKind::count, 3},  {RecordKind::end, 4},      {RecordKind::end, 3},
    {RecordKind::end, 2},
};

struct Record {
    RecordKind kind = RecordKind::header;
    uint32_t address = 0;     // for a count record: the count
    uint8_t bytes[COUNT_MAX]; // the data, then the checksum
    size_t data_size = 0;
};

enum class Decode { record, malformed, bad_checksum };

Decode decode_record(std::string_view text, bool text_beyond, Record& record) {
    if (text.size() < 2 || text[0] != 'S' || text[1] < '0' || text[1] > '9')
        return Decode::malformed;
    const RecordType type = RECORD_TYPES[text[1] - '0'];
    if (type.kind == RecordKind::reserved) return Decode::malformed;

    uint16_t count = 0;
    if (parse_hex_digits(text.substr(2), 2, count) != 0) return Decode::malformed;
    if (count < type.address_size + 1) return Decode::malformed;
    // Exactly count pairs, then nothing but blanks.
    const size_t end = 4 + 2 * size_t{count};
    if (text.size() < end || text_beyond) return Decode::malformed;
    if (!std::all_of(text.begin() + static_cast<long>(end), text.end(), is_blank))
        return Decode::malformed;

    unsigned sum = count;
    uint8_t address_bytes[4];
    uint8_t* bytes = record.bytes;
    for (size_t i = 0; i < count; ++i) {
        uint16_t pair = 0;
        if (parse_hex_digits(text.substr(4 + 2 * i), 2, pair) != 0) return Decode::malformed;
        const uint8_t byte = static_cast<uint8_t>(pair);
        sum += byte;
        if (i < type.address_size) {
            address_bytes[i] = byte;
        } else {
            *bytes++ = byte;
        }
    }
    if ((sum & 0xFF) != 0xFF) return Decode::bad_checksum;

    record.kind = type.kind;
    record.address = 0;
    for (size_t i = 0; i < type.address_size; ++i)
        record.address = record.address << 8 | address_bytes[i];
    record.data_size = count - type.address_size - 1;
    // A count record holds its count in the address field and nothing else.
    if (type.kind == RecordKind::count && record.data_size != 0) return Decode::malformed;
    return Decode::record;
}

// The record of a line, or the fault shown with the line's number.
HexLoad read_record(const TextLine<RECORD_CHARS_MAX>& line, const std::string& name,
                    unsigned long line_number, Record& record) {
    switch (decode_record(line.text(), line.text_beyond, record)) {
    case Decode::record:
        break;
    case Decode::malformed:
        console_print("File %s: bad record in line %lu !\n", name.c_str(), line_number);
        return HexLoad::bad_record;
    case Decode::bad_checksum:
        console_print("File %s: bad checksum in line %lu !\n", name.c_str(), line_number);
        return HexLoad::bad_record;
    }
    return HexLoad::ok;
}

} // namespace

HexLoad load_srec_stream(ImageBuffer& image, std::FILE* file, std::string_view start,
                         const std::string& name, uint32_t& highest) {
    highest = 0;
    const uint64_t available = image.bytes.size();
    unsigned long line_number = 0;
    unsigned long data_records = 0;
    for (;;) {
        ++line_number;
        TextLine<RECORD_CHARS_MAX> line;
        if (line_number == 1) {
            line.length = std::min(start.size(), sizeof line.kept);
            std::copy_n(start.begin(), line.length, line.kept);
        }
        const LineRead read = read_text_line(file, line);
        if (read == LineRead::end_of_file) break; // an end record is not required
        if (read == LineRead::error) {
            console_print("File %s: read error in line %lu: %s !\n", name.c_str(), line_number,
                          std::strerror(errno));
            return HexLoad::read_failed;
        }
        const std::string_view text = line.text();
        if (!line.text_beyond && std::all_of(text.begin(), text.end(), is_blank)) continue;

        Record record;
        if (read_record(line, name, line_number, record) != HexLoad::ok) return HexLoad::bad_record;

        if (record.kind == RecordKind::end) break;
        if (record.kind == RecordKind::count && record.address != data_records) {
            console_print("File %s: record count in line %lu is %lu, not the %lu data records "
                          "before it !\n",
                          name.c_str(), line_number, static_cast<unsigned long>(record.address),
                          data_records);
            return HexLoad::bad_record;
        }
        if (record.kind != RecordKind::data) continue;

        ++data_records;
        const size_t n = record.data_size;
        if (n == 0) continue;
        // 64 bits, so that an address near 4 GiB cannot wrap past the check.
        if (uint64_t{record.address} + n > available) return HexLoad::too_large;
        std::copy_n(record.bytes, n, image.bytes.begin() + record.address);
        highest = std::max(highest, static_cast<uint32_t>(record.address + n - 1));
    }
    return HexLoad::ok;
}
