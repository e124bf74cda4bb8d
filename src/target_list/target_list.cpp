#include "target_list/target_list.h"

#include <cerrno>
#include <cstdio>

namespace {

// The definition file's path and each of its lines share this size, the
// terminating zero included; a longer line is read in pieces.
constexpr size_t LINE_SIZE = 200;

bool is_white(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one definition line the way "%lX : %s" reads it with a 32-bit
// unsigned long: white space, optional sign, optional 0x, hex digits, a colon
// between optional white space, and a name up to the next white space. A "0x"
// without digits after it still reads as 0, the x consumed. Gives false when
// the number or the name is missing, and when the number needs more than 32
// bits: such a number saturates and so can never equal a signature.
bool scan_entry(const char* line, uint32_t& number, std::string& name) {
    const auto* p = reinterpret_cast<const unsigned char*>(line);
    while (is_white(*p))
        ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    bool have_digits = false;
    if (*p == '0') {
        have_digits = true;
        ++p;
        if (*p == 'x' || *p == 'X') ++p;
    }
    uint64_t value = 0;
    bool too_wide = false;
    for (int digit; (digit = hex_digit(*p)) >= 0; ++p) {
        have_digits = true;
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > UINT32_MAX) {
            too_wide = true;
            value = UINT32_MAX;
        }
    }
    if (!have_digits) return false;
    while (is_white(*p))
        ++p;
    if (*p != ':') return false;
    ++p;
    while (is_white(*p))
        ++p;
    const auto* name_start = p;
    while (*p != '\0' && !is_white(*p))
        ++p;
    if (p == name_start || too_wide) return false;
    const auto magnitude = static_cast<uint32_t>(value);
    number = negative ? 0u - magnitude : magnitude;
    name.assign(reinterpret_cast<const char*>(name_start), static_cast<size_t>(p - name_start));
    return true;
}

bool is_missing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

} // namespace

std::string lookup_target_name(uint32_t signature, const std::string& program_path,
                               const std::vector<std::string>& other_places) {
    if (program_path.size() < 3 || program_path.size() >= LINE_SIZE) return program_path;
    const std::string beside = program_path.substr(0, program_path.size() - 3) + "DEF";
    std::string def_path = beside;
    std::FILE* file = std::fopen(def_path.c_str(), "r");
    bool missing = file == nullptr && is_missing(errno);
    // A file that is there but cannot be opened is the list all the same.
    for (size_t next = 0; missing && next < other_places.size(); ++next) {
        def_path = other_places[next];
        file = std::fopen(def_path.c_str(), "r");
        missing = file == nullptr && is_missing(errno);
    }
    if (missing) return beside;
    if (file == nullptr) return def_path;
    // A file without a single line leaves the path showing; once a line has
    // been read and did not match, the name shown is empty.
    std::string shown = def_path;
    char line[LINE_SIZE];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        uint32_t number = 0;
        std::string name;
        if (scan_entry(line, number, name) && number == signature) {
            shown = name;
            break;
        }
        shown.clear();
    }
    std::fclose(file);
    return shown;
}
