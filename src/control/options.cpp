#include "control/control.h"

#include "platform/platform.h"

#include <cstring>
#include <limits>

char init_string[INIT_STRING_SIZE] = "Tovu";

namespace {

std::vector<std::string> argument_list;

// The work buffer of the init string decoder holds 81 characters.
constexpr size_t INIT_TEXT_MAX = 81;

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value text of the first argument, from argument 1 on, that is an
// option with the letter; start is where the search begins.
const std::string* find_option(char letter, size_t& position) {
    for (; position < argument_list.size(); ++position) {
        const std::string& argument = argument_list[position];
        if (argument.size() < 2 || (argument[0] != '-' && argument[0] != '/')) continue;
        if (upper(argument[1]) == upper(letter)) return &argument;
    }
    return nullptr;
}

// Reads a decimal number as "%d" / "%ld" would: leading white space, an
// optional sign, digits up to the first other character. A number outside
// the 32-bit range counts as not converted.
bool convert_number(const char* text, int32_t& value) {
    while (is_space(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = (*text++ == '-');
    if (*text < '0' || *text > '9') return false;
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > int64_t{1} << 31) return false;
    }
    int64_t number = negative ? -magnitude : magnitude;
    if (number > std::numeric_limits<int32_t>::max()) return false;
    value = static_cast<int32_t>(number);
    return true;
}

} // namespace

void set_arguments(std::vector<std::string> arguments) { argument_list = std::move(arguments); }

int16_t scan_option(int16_t kind, char letter, int16_t& out) {
    for (size_t position = 1;; ++position) {
        const std::string* option = find_option(letter, position);
        if (!option) return 0;
        const char* value = option->c_str() + 2;
        if (kind == OPTION_FLAG) {
            out = (*value == '-') ? 0 : 1;
            return 1;
        }
        int32_t number = 0;
        if (convert_number(value, number)) {
            out = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(number)));
            return 1;
        }
    }
}

int16_t scan_option(int16_t, char letter, int32_t& out) {
    for (size_t position = 1;; ++position) {
        const std::string* option = find_option(letter, position);
        if (!option) return 0;
        if (convert_number(option->c_str() + 2, out)) return 1;
    }
}

int16_t scan_option(int16_t, char letter, std::string& out) {
    size_t position = 1;
    const std::string* option = find_option(letter, position);
    if (!option) return 0;
    out = option->substr(2);
    return 1;
}

int16_t show_help() {
    int16_t flag = 0;
    if (!scan_option(OPTION_FLAG, '?', flag)) return 0;
    console_print("/?\t\t Get this help message\n/Bnnnn\t\t Define baud rate\n/Cn\t\t Define "
                  "serial port n = 1..4\n/Pname\t\t Perform Program\n/Vname\t\t Perform "
                  "Verify\n/Istring\t Init string\nPress any Key ! ");
    console_read_key();
    return 1;
}

void decode_init_string() {
    std::string text;
    if (!scan_option(OPTION_TEXT, 'I', text) || text.empty()) return;
    char work[INIT_TEXT_MAX + 1] = {};
    std::strncpy(work, text.c_str(), INIT_TEXT_MAX);

    auto as_signed = [](char c) { return static_cast<int>(static_cast<signed char>(c)); };
    size_t out = 0;
    for (size_t i = 0; work[i] != '\0';) {
        // A backslash and three characters stand for one byte, ((c1*8)+c2)*8+c3
        // with each character taken from '0'; the characters need not be octal.
        if (work[i] == '\\' && work[i + 1] && work[i + 2] && work[i + 3]) {
            int value = ((as_signed(work[i + 1]) - 48) * 8 + (as_signed(work[i + 2]) - 48)) * 8 +
                        (as_signed(work[i + 3]) - 48);
            if (value >= 0) {
                init_string[out++] = static_cast<char>(value % 256);
                i += 4;
                continue;
            }
        }
        init_string[out++] = work[i++];
    }
    init_string[out] = '\0';
}
