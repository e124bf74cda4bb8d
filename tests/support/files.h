// Files of the tests and benches: whole files read and written, HEX files,
// and waits for what a running program writes to its log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace support {

using Bytes = std::vector<uint8_t>;

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);
// The image from address 0 as an Intel HEX file (see hex_text.h).
void write_hex(const std::filesystem::path& path, const Bytes& image);

// Waits until the file holds the text; false past the bound (seconds).
bool wait_for_text(const std::filesystem::path& file, const std::string& text, double bound_s);
// The pseudo-terminal that flashwire-target announced on the first line of
// its log; empty when none came within the bound.
std::string announced_port(const std::filesystem::path& log, double bound_s = 5);

} // namespace support
