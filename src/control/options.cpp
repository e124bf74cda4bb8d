#include "control/options.h"

#include "platform/console.h"

#include <cstring>
#include <limits>

namespace {

constexpr uint16_t COM_PORT_BASES[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr uint32_t MIN_BAUD_RATE = 2;
constexpr uint32_t MAX_BAUD_RATE = 115200;

// The work buffer of the init string decoder holds 81 characters.
constexpr size_t INIT_TEXT_MAX = 81;

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value text of the first argument, from argument 1 on, that is an
// option with the letter; start is where the search begins.
const std::string* find_option(const Arguments& argument_list, char letter, size_t& position) {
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
    while (is_space(*text))
        ++text;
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

int16_t scan_option(const Arguments& arguments, int16_t kind, char letter, int16_t& out) {
    for (size_t position = 1;; ++position) {
        const std::string* option = find_option(arguments, letter, position);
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

int16_t scan_option(const Arguments& arguments, int16_t, char letter, int32_t& out) {
    for (size_t position = 1;; ++position) {
        const std::string* option = find_option(arguments, letter, position);
        if (!option) return 0;
        if (convert_number(option->c_str() + 2, out)) return 1;
    }
}

int16_t scan_option(const Arguments& arguments, int16_t, char letter, std::string& out) {
    size_t position = 1;
    const std::string* option = find_option(arguments, letter, position);
    if (!option) return 0;
    out = option->substr(2);
    return 1;
}

Options parse_options(const Arguments& arguments) {
    Options options;
    int16_t flag = 0;
    options.help = scan_option(arguments, OPTION_FLAG, '?', flag) != 0;

    int32_t requested = 0;
    if (scan_option(arguments, OPTION_LONG_NUMBER, 'B', requested))
        options.link.baud_rate = static_cast<uint32_t>(requested);
    // Compared unsigned, so a negative rate ends up at the top.
    if (options.link.baud_rate < MIN_BAUD_RATE) options.link.baud_rate = MIN_BAUD_RATE;
    if (options.link.baud_rate > MAX_BAUD_RATE) options.link.baud_rate = MAX_BAUD_RATE;

    int16_t port_number = 1;
    scan_option(arguments, OPTION_NUMBER, 'C', port_number);
    // /C0 and negative numbers would index below the table: they take COM1,
    // as numbers above 4 do.
    int index = port_number - 1;
    if (index < 0 || index > 3) index = 0;
    options.link.com_number = index + 1;
    options.link.emulated = scan_option(arguments, OPTION_FLAG, 'D', flag) != 0;
    options.link.port_base = options.link.emulated ? 0 : COM_PORT_BASES[index];

    scan_option(arguments, OPTION_TEXT, 'I', options.init_text);
    scan_option(arguments, OPTION_TEXT, 'P', options.program_file);
    scan_option(arguments, OPTION_TEXT, 'V', options.verify_file);
    return options;
}

bool show_help(const Options& options) {
    if (!options.help) return false;
    console_print("/?\t\t Get this help message\n/Bnnnn\t\t Define baud rate\n/Cn\t\t Define "
                  "serial port n = 1..4\n/Pname\t\t Perform Program\n/Vname\t\t Perform "
                  "Verify\n/Istring\t Init string\nPress any Key ! ");
    console_read_key();
    return true;
}

void decode_init_string(const Options& options, InitString& init) {
    const std::string& text = options.init_text;
    if (text.empty()) return;
    char* init_string = init.bytes;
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
