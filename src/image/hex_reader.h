// Reading an Intel HEX file one line at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

// Results of read_hex_record besides the byte count (0 to 255) of a data
// record, or 0 for a record that carries no data.
constexpr int16_t HEX_END_OF_FILE = -1;  // no further line
constexpr int16_t HEX_BAD_RECORD = -2;   // starts with ':' but is not a well-formed record
constexpr int16_t HEX_NOT_A_RECORD = -3; // does not start with ':'; carries nothing
constexpr int16_t HEX_READ_ERROR = -4;   // the stream failed; errno tells why

constexpr int HEX_MAX_DATA = 255;

// Reads the next line, however long, and decodes it. The running address is
// updated as the record demands; for a data record it is, on return, the
// address of the record's first byte, whose bytes lie in data (room for
// HEX_MAX_DATA bytes).
int16_t read_hex_record(std::FILE* file, uint32_t& address, uint8_t* data);

// Converts up to count (1 to 4) hex digits from the start of text into value.
// Gives how many of the count characters were not taken (0: all were digits);
// characters beyond the end of text are never digits.
int parse_hex_digits(std::string_view text, int count, uint16_t& value);
