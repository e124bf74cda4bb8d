#include "control/options.h"

#include "platform/console.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace {

constexpr uint32_t MIN_BAUD_RATE = 2;
constexpr uint32_t MAX_BAUD_RATE = 115200;

// Only the first 81 characters of /I count, as they always have: the decoder's
// work buffer held no more, and a longer /I must keep sending the bytes it
// always sent.
constexpr size_t INIT_TEXT_MAX = 81;

constexpr double MAX_CONNECT_TIMEOUT_SECONDS = 1'000'000;
constexpr int32_t DEFAULT_RESET_MS = 100;
constexpr int32_t MAX_RESET_MS = 60'000;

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

// Whole words only: "-hfoo" stays an unknown option, ignored as before.
bool has_word(const Arguments& arguments, std::initializer_list<const char*> words) {
    for (size_t position = 1; position < arguments.size(); ++position) {
        for (const char* word : words) {
            if (arguments[position] == word) return true;
        }
    }
    return false;
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string setting_line(const char* variable, const std::string& value, const char* reason) {
    return std::string("Cannot use ") + variable + "=\"" + value + "\": " + reason;
}

// Seconds as digits with an optional fraction ("10", "2.5"): no sign, no
// exponent, no spaces, above 0.
bool parse_connect_timeout(const std::string& text, Options& options) {
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    if (whole.empty() && fraction.empty()) return false;
    if ((!whole.empty() && !all_digits(whole)) ||
        (point != std::string::npos && !all_digits(fraction)))
        return false;
    double seconds = 0;
    auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    if (!(seconds > 0) || seconds > MAX_CONNECT_TIMEOUT_SECONDS) return false;
    const auto ns = static_cast<int64_t>(std::llround(seconds * 1e9));
    if (ns <= 0) return false;
    options.connect_timeout = text;
    options.connect_timeout_ns = ns;
    return true;
}

// "dtr", "rts" or "both", then optionally ":" and the pulse in ms.
bool parse_reset(const std::string& text, ResetPulse& reset) {
    const size_t colon = text.find(':');
    std::string lines = text.substr(0, colon);
    for (char& c : lines)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    ResetPulse pulse;
    pulse.dtr = lines == "dtr" || lines == "both";
    pulse.rts = lines == "rts" || lines == "both";
    if (!pulse.dtr && !pulse.rts) return false;
    pulse.ms = DEFAULT_RESET_MS;
    if (colon != std::string::npos) {
        const std::string ms = text.substr(colon + 1);
        if (!all_digits(ms) || ms.size() > 6) return false;
        pulse.ms = std::stoi(ms);
        if (pulse.ms < 1 || pulse.ms > MAX_RESET_MS) return false;
    }
    reset = pulse;
    return true;
}

void apply_environment(const Environment& environment, Options& options) {
    auto value_of = [&](const char* variable) {
        auto found = environment.find(variable);
        return found == environment.end() ? std::string() : found->second;
    };
    const std::string timeout = value_of(CONNECT_TIMEOUT_VARIABLE);
    if (!timeout.empty() && !parse_connect_timeout(timeout, options)) {
        options.settings =
            failed_with(setting_line(CONNECT_TIMEOUT_VARIABLE, timeout,
                                     "not a number of seconds above 0 (for example 10 or 2.5)"));
        return;
    }
    const std::string reset = value_of(RESET_VARIABLE);
    if (!reset.empty() && !parse_reset(reset, options.reset)) {
        options.settings = failed_with(
            setting_line(RESET_VARIABLE, reset,
                         "not dtr, rts or both, with an optional pulse of 1 to 60000 ms after "
                         "a colon (for example dtr or rts:50)"));
    }
}

} // namespace

Environment read_environment() {
    Environment environment;
    for (const char* variable : {CONNECT_TIMEOUT_VARIABLE, RESET_VARIABLE}) {
        const char* value = std::getenv(variable);
        if (value != nullptr) environment[variable] = value;
    }
    return environment;
}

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

Options parse_options(const Arguments& arguments, const Environment& environment) {
    Options options;
    int16_t flag = 0;
    options.help = scan_option(arguments, OPTION_FLAG, '?', flag) != 0 ||
                   has_word(arguments, {"-h", "--help"});
    options.version = has_word(arguments, {"--version"});

    int32_t requested = 0;
    if (scan_option(arguments, OPTION_LONG_NUMBER, 'B', requested))
        options.link.baud_rate = static_cast<uint32_t>(requested);
    // Compared unsigned, so a negative rate ends up at the top.
    if (options.link.baud_rate < MIN_BAUD_RATE) options.link.baud_rate = MIN_BAUD_RATE;
    if (options.link.baud_rate > MAX_BAUD_RATE) options.link.baud_rate = MAX_BAUD_RATE;

    int16_t port_number = 1;
    scan_option(arguments, OPTION_NUMBER, 'C', port_number);
    // /C0, negative numbers and numbers above 4 take COM1.
    options.link.com_number = port_number >= 1 && port_number <= 4 ? port_number : 1;
    options.link.emulated = scan_option(arguments, OPTION_FLAG, 'D', flag) != 0;

    scan_option(arguments, OPTION_TEXT, 'I', options.init_text);
    scan_option(arguments, OPTION_TEXT, 'P', options.program_file);
    scan_option(arguments, OPTION_TEXT, 'V', options.verify_file);
    apply_environment(environment, options);
    return options;
}

// The help text is frozen as this loader has always shown it, key prompt
// included, since scripts and users match it; /D, a later aid for trying a
// run without a board, is told in the manual page instead.
bool show_help(const Options& options) {
    if (!options.help) return false;
    console_print("/?\t\t Get this help message\n/Bnnnn\t\t Define baud rate\n/Cn\t\t Define "
                  "serial port n = 1..4\n/Pname\t\t Perform Program\n/Vname\t\t Perform "
                  "Verify\n/Istring\t Init string\nPress any Key ! ");
    console_read_key();
    return true;
}

bool show_version(const Options& options) {
    if (!options.version) return false;
    console_print("flashwire %s\n", FLASHWIRE_VERSION);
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
