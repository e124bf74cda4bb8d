// Reading an Intel HEX file one line at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

enum class HexResult {
    record,       // a well-formed record
    end_of_file,  // no further line
    bad_record,   // starts with ':' but is not a well-formed record
    not_a_record, // does not start with ':'; carries nothing
    read_error,   // the stream failed; errno tells why
};

struct HexRead {
    HexResult result;
    int count; // the data bytes of a record (0 to 255; 0 for one that carries no data)
};

constexpr int HEX_MAX_DATA = 255;

// Reads the next line, however long, and decodes it. The running address is
// updated as the record demands; for a data record it is, on return, the
// address of the record's first byte, whose bytes lie in data (room for
// HEX_MAX_DATA bytes).
HexRead read_hex_record(std::FILE* file, uint32_t& address, uint8_t* data);

// Converts up to count (1 to 4) hex digits from the start of text into value.
// Gives how many of the count characters were not taken (0: all were digits);
// characters beyond the end of text are never digits.
int parse_hex_digits(std::string_view text, int count, uint16_t& value);
