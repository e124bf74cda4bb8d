/*
 * Reads board options from a list of words into BoardOptions, and loads and saves flash images as
 * raw binary files. A constexpr table pairs each option's name, and whether it takes a value, with
 * a function that checks the value and stores it. parse_board_options splits each word into name
 * and value, resolves a whole or shortened name through find_option, and calls that table entry.
 * apply_board_option takes only full names. The number, version and init setters leave their field
 * untouched when the value is refused, and each fault comes back as a status with a message naming
 * the option.
 */
#include "emulator/target_options.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

BoardOptionsResult failed(BoardOptionsStatus status, std::string message) {
    return {status, std::move(message)};
}

// Message for a value that does not parse or is out of range, as: invalid value '0x' for
// --signature.
BoardOptionsResult bad_number(const char* option, const std::string& text) {
    return failed(BoardOptionsStatus::bad_value,
                  "invalid value '" + text + "' for --" + std::string(option));
}

template <typename Field>
BoardOptionsResult set_number(Field& field, const char* option, const std::string& text, int base,
                              uint64_t low, uint64_t high) {
    // The range is checked before the cast, so the cast below only narrows a value the caller's
    // bounds allow. On a bad value the field keeps what it held.
    std::optional<uint32_t> value = parse_option_number(text, base, low, high);
    if (!value) return bad_number(option, text);
    field = static_cast<Field>(*value);
    return {};
}

BoardOptionsResult set_version(uint16_t& version, const std::string& text) {
    unsigned major = 0;
    unsigned minor = 0;
    char tail = 0;
    // sscanf gives 2 only when both hexadecimal parts are read and no character follows them: any
    // trailing text fills tail and makes the count 3. Each part must also fit in a byte.
    if (std::sscanf(text.c_str(), "%x.%x%c", &major, &minor, &tail) != 2 || major > 0xFF ||
        minor > 0xFF) {
        return failed(BoardOptionsStatus::bad_value, "invalid bootloader version '" + text +
                                                         "' (expected X.Y in hexadecimal, as 1.3)");
    }
    // Major goes in the high byte and minor in the low: 1.3 gives 0x0103, and 1a.2 gives 0x1A02.
    version = static_cast<uint16_t>(major << 8 | minor);
    return {};
}

// A backslash and three octal digits stand for one byte from 1 to 255. A
// value above 255 is no byte, and flashwire's init string ends at its first
// zero byte, so a board waiting for a 0 could never be woken: both are
// refused. This is stricter than flashwire's /I, which takes any three
// characters after a backslash (each counted from '0') and keeps the value
// modulo 256.
BoardOptionsResult set_init(std::string& init, const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A position past the end counts as no octal digit, so a backslash near the end of the
        // text is kept as it is.
        auto octal = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '7'; };
        if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            // Three octal digits give 0 to 511. For example, \101 is 1*64 + 0*8 + 1 = 65, while
            // \400 is 256 and is refused.
            int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
            if (value == 0 || value > 0xFF)
                return failed(BoardOptionsStatus::bad_value,
                              "invalid byte in --init '" + text + "'");
            out += static_cast<char>(value);
            // Skips the three digits; the loop's ++i then steps past the last one.
            i += 3;
        } else {
            // A backslash not followed by three octal digits is copied unchanged, like any other
            // character.
            out += text[i];
        }
    }
    // Only a string accepted in full replaces init.
    init = out;
    return {};
}

using Apply = BoardOptionsResult (*)(BoardOptions&, const std::string&);

// One row of the table: the option's spelling and the function that stores its value into
// BoardOptions.
struct BoardOption {
    BoardOptionName name;
    Apply apply;
};

// In the order of flashwire-target's help.
constexpr BoardOption BOARD_OPTIONS[] = {
    {{"one-wire", false},
     [](BoardOptions& o, const std::string&) {
         o.settings.one_wire = true;
         return BoardOptionsResult{};
     }},
    {{"signature", true},
     [](BoardOptions& o, const std::string& v) {
         // Base 16 takes the digits with or without a 0x prefix, up to three bytes.
         return set_number(o.settings.signature, "signature", v, 16, 0, 0xFFFFFF);
     }},
    {{"boot-version", true},
     [](BoardOptions& o, const std::string& v) { return set_version(o.settings.version, v); }},
    {{"buffer-size", true},
     [](BoardOptions& o, const std::string& v) {
         // Base 0 lets 512, 0x200 and 01000 all give 512. Zero is refused, because the lower bound
         // is 1.
         return set_number(o.settings.buffer_size, "buffer-size", v, 0, 1, TARGET_MAX_BUFFER_SIZE);
     }},
    {{"flash-size", true},
     [](BoardOptions& o, const std::string& v) {
         // Unlike buffer-size, a flash size of 0 passes.
         return set_number(o.settings.flash_size, "flash-size", v, 0, 0, TARGET_MAX_FLASH_SIZE);
     }},
    {{"init", true},
     [](BoardOptions& o, const std::string& v) { return set_init(o.settings.init_string, v); }},
    {{"no-crc", false},
     [](BoardOptions& o, const std::string&) {
         o.settings.crc_offered = false;
         return BoardOptionsResult{};
     }},
    {{"no-verify", false},
     [](BoardOptions& o, const std::string&) {
         o.settings.verify_offered = false;
         return BoardOptionsResult{};
     }},
    {{"write-time", true},
     [](BoardOptions& o, const std::string& v) {
         // Decimal microseconds, from 0 to 10 seconds.
         std::optional<uint32_t> us = parse_option_number(v, 10, 0, 10'000'000);
         if (!us) return bad_number("write-time", v);
         // The product is taken in 64 bits because 10,000,000 us is 10^10 ns, more than uint32_t
         // holds. For example, 250 us becomes 250,000 ns.
         o.settings.block_write_ns = int64_t{1000} * *us;
         return BoardOptionsResult{};
     }},
    {{"flash-in", true},
     [](BoardOptions& o, const std::string& v) {
         // The path is only recorded here; the file is neither opened nor checked until it is
         // loaded or saved.
         o.flash_in = v;
         return BoardOptionsResult{};
     }},
    {{"flash-out", true},
     [](BoardOptions& o, const std::string& v) {
         o.flash_out = v;
         return BoardOptionsResult{};
     }},
};

constexpr auto BOARD_OPTION_NAMES = [] {
    // Built at compile time from the table, in the table's order, so board_option_names() can hand
    // out a span of names without the table's functions.
    std::array<BoardOptionName, std::size(BOARD_OPTIONS)> names{};
    for (size_t i = 0; i < names.size(); ++i)
        names[i] = BOARD_OPTIONS[i].name;
    return names;
}();

// An exact name, or else the only option whose name starts with it.
BoardOptionsResult find_option(std::string_view name, const BoardOption*& found) {
    // Collects every option that the name is a prefix of. An exact match returns at once, so a
    // full name is never ambiguous, even if it also starts another name.
    std::vector<const BoardOption*> matches;
    for (const BoardOption& option : BOARD_OPTIONS) {
        std::string_view full = option.name.name;
        if (full == name) {
            found = &option;
            return {};
        }
        // An empty name, as from "--" or "--=x", matches nothing and is reported as unknown.
        if (!name.empty() && full.starts_with(name)) matches.push_back(&option);
    }
    std::string given = "--" + std::string(name);
    if (matches.empty())
        return failed(BoardOptionsStatus::unknown_option, "unknown option " + given);
    // For example, --no fits both --no-crc and --no-verify, and --flash fits three options. All
    // candidates are listed in table order.
    if (matches.size() > 1) {
        std::string candidates;
        for (const BoardOption* option : matches)
            candidates += (candidates.empty() ? "--" : ", --") + std::string(option->name.name);
        return failed(BoardOptionsStatus::ambiguous_option,
                      "ambiguous option " + given + " (" + candidates + ")");
    }
    // For example, --sig resolves to --signature.
    found = matches.front();
    return {};
}

} // namespace

std::span<const BoardOptionName> board_option_names() {
    return BOARD_OPTION_NAMES;
}

BoardOptionsResult apply_board_option(BoardOptions& options, std::string_view name,
                                      const std::string& value) {
    // Full names only: there is no prefix matching here, unlike parse_board_options.
    for (const BoardOption& option : BOARD_OPTIONS)
        if (name == option.name.name) return option.apply(options, value);
    return failed(BoardOptionsStatus::unknown_option, "unknown option --" + std::string(name));
}

BoardOptionsResult parse_board_options(const std::vector<std::string>& words,
                                       BoardOptions& options) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A single-dash word such as -v reads as a mistyped option. A bare word, or a lone -, is
        // an argument the tool does not take.
        if (!word.starts_with("--")) {
            if (word.size() > 1 && word[0] == '-')
                return failed(BoardOptionsStatus::unknown_option, "unknown option " + word);
            return failed(BoardOptionsStatus::unexpected_argument,
                          "unexpected argument '" + word + "'");
        }
        std::string_view body = std::string_view(word).substr(2);
        // Only the first '=' splits the word: in --init=a=b the value is a=b.
        size_t equals = body.find('=');
        const BoardOption* option = nullptr;
        BoardOptionsResult found = find_option(body.substr(0, equals), option);
        if (!found.ok()) return found;
        // The full name is used in messages even when the word cut it short.
        std::string full = "--" + std::string(option->name.name);
        std::string value;
        if (!option->name.takes_value) {
            if (equals != std::string_view::npos)
                return failed(BoardOptionsStatus::unexpected_value, full + " takes no value");
        } else if (equals != std::string_view::npos) {
            value = body.substr(equals + 1);
        } else if (i + 1 < words.size()) {
            // The next word is consumed as the value even when it starts with --, so --init
            // --no-crc sets init to "--no-crc".
            value = words[++i];
        } else {
            return failed(BoardOptionsStatus::missing_value, "missing value for " + full);
        }
        // Options are applied as they are read, so on a failure the options before it have already
        // changed options.
        BoardOptionsResult applied = option->apply(options, value);
        if (!applied.ok()) return applied;
    }
    return {};
}

std::vector<std::string> split_option_words(std::string_view text) {
    constexpr std::string_view WHITE_SPACE = " \t\n\r\v\f";
    std::vector<std::string> words;
    // Leading white space is skipped; text made only of white space gives no words.
    size_t start = text.find_first_not_of(WHITE_SPACE);
    while (start != std::string_view::npos) {
        size_t end = text.find_first_of(WHITE_SPACE, start);
        // When no white space follows, end is npos and substr takes the rest of the text. The next
        // search, from npos, then gives npos and ends the loop.
        words.emplace_back(text.substr(start, end - start));
        start = text.find_first_not_of(WHITE_SPACE, end);
    }
    return words;
}

std::optional<uint32_t> parse_option_number(const std::string& text, int base, uint64_t low,
                                            uint64_t high) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoull reports overflow only by setting errno, so errno is cleared first.
    errno = 0;
    unsigned long long value = std::strtoull(begin, &end, base);
    // strtoull takes a minus sign and negates; a count or size is never negative.
    if (errno != 0 || end == begin || end != begin + text.size() || text.starts_with('-') ||
        value < low || value > high) {
        return std::nullopt;
    }
    // The check against high keeps this cast from narrowing, as high is at most 2^32 - 1.
    return static_cast<uint32_t>(value);
}

FlashFileResult load_flash_image(const std::string& file_name, std::vector<uint8_t>& flash) {
    std::FILE* file = std::fopen(file_name.c_str(), "rb");
    if (!file) {
        return {FlashFileStatus::open_failed,
                "cannot open flash image " + file_name + ": " + std::strerror(errno)};
    }
    // One byte more than fits tells an image that is too large.
    std::vector<uint8_t> content(flash.size() + 1);
    // Asks for size + 1 bytes. With a 4096-byte flash, a 4096-byte file gives got = 4096 and is
    // taken, while a 5000-byte file gives 4097 and is refused.
    size_t got = std::fread(content.data(), 1, content.size(), file);
    // errno is taken before fclose, which may change it.
    int read_errno = errno;
    bool read_failed = std::ferror(file);
    std::fclose(file);
    if (read_failed) {
        return {FlashFileStatus::read_failed,
                "cannot read flash image " + file_name + ": " + std::strerror(read_errno)};
    }
    // The refusal comes before any copy, so flash keeps its contents.
    if (got > flash.size()) {
        return {FlashFileStatus::too_large, "flash image " + file_name +
                                                " is larger than the flash of " +
                                                std::to_string(flash.size()) + " bytes"};
    }
    // Only got bytes are copied; past them flash keeps what it held, and an empty file changes
    // nothing.
    std::copy(content.begin(), content.begin() + static_cast<long>(got), flash.begin());
    return {};
}

FlashFileResult save_flash_image(const std::string& file_name, const std::vector<uint8_t>& flash) {
    // The reason is passed in because errno may be overwritten between the failing call and
    // building the message.
    auto write_failed = [&](int reason) {
        return FlashFileResult{FlashFileStatus::write_failed, "cannot write flash image " +
                                                                  file_name + ": " +
                                                                  std::strerror(reason)};
    };
    std::FILE* file = std::fopen(file_name.c_str(), "wb");
    if (!file) return write_failed(errno);
    // A short write counts as a failure, and the errno it left is kept as the reason.
    bool written = std::fwrite(flash.data(), 1, flash.size(), file) == flash.size();
    int reason = errno;
    // A full disk may show only when the buffered rest goes out on closing.
    if (std::fclose(file) != 0 && written) {
        written = false;
        reason = errno;
    }
    if (!written) return write_failed(reason);
    return {};
}
