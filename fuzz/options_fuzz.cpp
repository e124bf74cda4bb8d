// The option scanner and the init-string decoder on arbitrary argument lists
// (arguments are the input split at its zero bytes), with the port choice
// that rests on them. Numbers are compared with strtoll's reading.
#include "fuzz_input.h"
#include "fuzz_targets.h"

#include "link/serial_link.h"
#include "support/fake_platform.h"
#include "support/fake_run.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Arguments = std::vector<std::string>;

// Only ASCII lowercase letters are shifted, and every other byte stays as it is, so option letters
// match without regard to case: 'b' and 'B' both give 'B', while '?' stays '?'.
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The value texts of the options with this letter, from the left.
Arguments option_values(const Arguments& arguments, char letter) {
    Arguments values;
    // Index 0 is the program's name and is never scanned. The value is everything after the two
    // leading characters and may be empty: "/b9600" gives "9600" for 'B', and "-?" gives "" for
    // '?'.
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a.size() >= 2 && (a[0] == '-' || a[0] == '/') && upper(a[1]) == upper(letter))
            values.push_back(a.substr(2));
    }
    return values;
}

// Numbers that do not fit 32 bits count as not given.
bool number_in(const std::string& text, int32_t& value) {
    // strtoll sets errno only on overflow, so an ERANGE left over from an earlier call would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(text.c_str(), &end, 10);
    // Only an input with no digits at all is refused. Trailing text is accepted, so "12x" gives
    // 12. A number that fits long long but not 32 bits is refused, so "3000000000" counts as not
    // given.
    if (end == text.c_str() || errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
        return false;
    value = static_cast<int32_t>(number);
    return true;
}

// The first value that converts wins, so {"x", "7", "9"} gives 7. When none converts, value is
// left untouched, and check_link_choice relies on this to keep its defaults.
bool first_number(const Arguments& values, int32_t& value) {
    for (const std::string& text : values) {
        if (number_in(text, value)) return true;
    }
    return false;
}

std::string check_scans(const Arguments& arguments, char letter) {
    const Arguments values = option_values(arguments, letter);
    const std::string where = std::string(" for letter ") + letter;

    // -7 is a value that the scanner must leave in place when the letter does not appear.
    int16_t flag = -7;
    int16_t found = scan_option(arguments, OPTION_FLAG, letter, flag);
    // A value that starts with '-' expects 0, as in "/D-". Any other value, including an empty
    // one, expects 1.
    int16_t expected_flag = values.empty() ? -7 : (values[0].c_str()[0] == '-' ? 0 : 1);
    if (found != !values.empty() || flag != expected_flag) return "flag scan" + where;

    std::string text = "unchanged";
    found = scan_option(arguments, OPTION_TEXT, letter, text);
    if (found != !values.empty() || text != (values.empty() ? "unchanged" : values[0]))
        return "text scan" + where;

    int32_t number = 0;
    // The number is worked out once here, and both the 32-bit scan and the 16-bit scan are checked
    // against it.
    const bool converts = first_number(values, number);
    int32_t long_number = -7;
    found = scan_option(arguments, OPTION_LONG_NUMBER, letter, long_number);
    if (found != converts || long_number != (converts ? number : -7))
        return "long number scan" + where;

    int16_t short_number = -7;
    found = scan_option(arguments, OPTION_NUMBER, letter, short_number);
    // The short scan must keep the low 16 bits: 70000 (0x11170) gives 0x1170 = 4464, and -1 stays
    // -1.
    const auto low_bits = static_cast<int16_t>(static_cast<uint16_t>(number));
    if (found != converts || short_number != (converts ? low_bits : -7))
        return "number scan" + where;
    return {};
}

std::string check_init_string(const Arguments& arguments) {
    InitString init;
    decode_init_string(parse_options(arguments), init);
    // Without a zero inside the buffer, building the std::string two lines below would read past
    // its end.
    if (std::memchr(init.bytes, '\0', INIT_STRING_SIZE) == nullptr)
        return "init string without its terminator";
    const Arguments values = option_values(arguments, 'I');
    const std::string decoded = init.bytes;
    // With no /I, or with an empty /I value, the default string must come through unchanged.
    if (values.empty() || values[0].empty()) {
        if (decoded != "Tovu") return "init string changed without /I";
        return {};
    }
    // Only the first 81 characters of the /I text are compared. Decoding may only shorten the
    // text, never lengthen it, and text with no backslash must come back exactly.
    const std::string text = values[0].substr(0, 81);
    if (decoded.size() > text.size()) return "init string longer than its /I text";
    if (text.find('\\') == std::string::npos && decoded != text)
        return "init string without escapes is not the text itself";
    return {};
}

// Bytes written as the help text tells (a backslash and three octal digits
// for what cannot be typed) come back as they were.
std::string check_init_round_trip(std::vector<uint8_t> bytes) {
    std::string text;
    for (uint8_t& b : bytes) {
        // A zero byte would end the decoded C string early, so it becomes 1. The bytes are taken
        // by reference, so the expected result sees the same change.
        if (b == 0) b = 1;
        // Printable characters other than space and backslash are written as they are. Everything
        // else becomes an octal escape: 0x0A gives "\012", a space gives "\040", '\\' gives "\134"
        // and 0xFF gives "\377". The escape buffer holds the backslash, three digits and a
        // terminator.
        if (b > ' ' && b < 0x7F && b != '\\') {
            text += static_cast<char>(b);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", b);
            text += escape;
        }
    }
    InitString init;
    decode_init_string(parse_options({"flashwire", "/I" + text}), init);
    // A lone "/I" must leave the default string in place.
    if (bytes.empty())
        return std::string(init.bytes) == "Tovu" ? "" : "empty /I changed the string";
    if (std::string(init.bytes) != std::string(bytes.begin(), bytes.end()))
        return "/I" + text + " does not decode to its bytes";
    return {};
}

std::string check_link_choice(const Arguments& arguments) {
    RunContext run;
    start_fake_run(run, arguments);
    // As connect_target starts: the announcement, then the port opened.
    const LinkOptions& options = run.options.link;
    // The announcement is written to the fake console, which the checks below compare against text
    // built independently.
    announce_port(options, run.console);
    const Result<> opened = open_link(run.link, options, run.open_port(options, run.board));
    if (!opened.ok()) return "the port did not open: " + opened.message;
    // 115200 stands when no /B value converts. The cast to unsigned turns a negative rate into a
    // huge one, so the clamp sends it to 115200: -5 becomes 4294967291 and then 115200, while 0
    // and 1 become 2.
    int32_t requested = 115200;
    first_number(option_values(arguments, 'B'), requested);
    uint32_t rate = static_cast<uint32_t>(requested);
    rate = rate < 2 ? 2 : rate > 115200 ? 115200 : rate;
    int32_t port = 1;
    if (first_number(option_values(arguments, 'C'), port))
        port = static_cast<int16_t>(static_cast<uint16_t>(port));
    // Ports 1 to 4 map to indexes 0 to 3. Anything else, including a value that wraps negative
    // after the cut, falls back to index 0, that is COM 1.
    const int index = (port < 1 || port > 4) ? 0 : port - 1;

    // 64 bytes is ample for the longest form, "COM 1 at 115200 Baud:  ".
    char announcement[64];
    std::snprintf(announcement, sizeof announcement, "COM %d at %lu Baud:  ", index + 1,
                  static_cast<unsigned long>(rate));
    if (fake::console() != announcement) return "announcement \"" + fake::console() + "\"";
    if (fake::configured_baud() != rate || run.link.baud_rate != rate) return "rate";
    if (fake::opened_com_number() != index + 1) return "port number";
    return {};
}

} // namespace

std::string fuzz_options(const uint8_t* data, size_t size) {
    FuzzInput input{data, size};
    const char extra_letter = static_cast<char>(input.byte());
    // One byte picks the /I letter checks, and the next byte modulo 21 picks 0 to 20 round-trip
    // bytes.
    const std::vector<uint8_t> init_bytes = input.bytes(input.byte() % 21);
    // The empty argument is the first one filled. Each zero byte starts a new argument, so "a\0b"
    // gives {"flashwire", "a", "b"}, and an empty rest leaves a single empty argument.
    Arguments arguments{"flashwire", ""};
    for (uint8_t b : input.rest()) {
        if (b == 0) {
            arguments.emplace_back();
        } else {
            arguments.back() += static_cast<char>(b);
        }
    }

    // The fixed letters are joined by one letter taken from the input, so scans for arbitrary
    // letters are covered too.
    for (char letter : {'?', 'B', 'C', 'D', 'I', 'P', 'V', extra_letter}) {
        if (std::string broken = check_scans(arguments, letter); !broken.empty()) return broken;
    }
    // Help is expected for any /? or -? argument, or for an argument that is exactly "-h" or
    // "--help" after the program's name.
    const bool help_given =
        !option_values(arguments, '?').empty() ||
        std::find(arguments.begin() + 1, arguments.end(), "-h") != arguments.end() ||
        std::find(arguments.begin() + 1, arguments.end(), "--help") != arguments.end();
    {
        // This run lives only in its own scope, and each later check starts a fresh run of its
        // own.
        RunContext run;
        start_fake_run(run, arguments);
        if (show_help(run.options) != help_given)
            return "help shown or not against /?, -h and --help";
    }

    // All three checks run before the loop, and the first failure in list order is reported.
    for (const std::string& broken :
         {check_init_string(arguments), check_init_round_trip(init_bytes),
          check_link_choice(arguments)}) {
        if (!broken.empty()) return broken;
    }
    return {};
}
