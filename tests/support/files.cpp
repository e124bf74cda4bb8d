/*
 * Reads and writes whole files in binary mode and polls a log until some text shows up in it.
 * announced_port builds on wait_for_text: it waits for the first line end, then takes whatever
 * follows the FLASHWIRE_COM1= prefix on the first line.
 */
#include "support/files.h"

#include "support/hex_text.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void write_hex(const fs::path& path, const Bytes& image) {
    std::ofstream(path) << hex_text(image);
}

bool wait_for_text(const fs::path& file, const std::string& text, double bound_s) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(bound_s));
    // The whole file is read again every 5 ms. A file that does not exist yet reads as empty, so
    // the wait can start before the program creates its log.
    while (read_file(file).find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string announced_port(const fs::path& log, double bound_s) {
    const std::string prefix = "FLASHWIRE_COM1=";
    // Waiting for a line feed means the first line is complete before it is cut out.
    if (!wait_for_text(log, "\n", bound_s)) return "";
    std::string first = read_file(log);
    first = first.substr(0, first.find('\n'));
    // rfind at position 0 tests for the prefix. A first line "FLASHWIRE_COM1=/dev/pts/3" gives
    // "/dev/pts/3", and any other first line gives empty.
    return first.rfind(prefix, 0) == 0 ? first.substr(prefix.size()) : "";
}

} // namespace support
