// The board options of the emulated target (its settings and its flash
// images), read from words: flashwire-target's command line and the
// environment variable that sets up flashwire's built-in target take the same
// spellings, values and checks.
#pragma once

#include "base/result.h"
#include "emulator/emulated_target.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct BoardOptions {
    TargetSettings settings;
    std::string flash_in;  // binary image loaded into the flash first; empty: none
    std::string flash_out; // binary file the whole flash is written to at the end; empty: none
};

struct BoardOptionName {
    const char* name; // without the leading "--"
    bool takes_value;
};

// --one-wire, --signature, --boot-version, --buffer-size, --flash-size,
// --init, --no-crc, --no-verify, --write-time, --flash-in, --flash-out.
std::span<const BoardOptionName> board_option_names();

enum class BoardOptionsStatus {
    ok,
    unknown_option,
    ambiguous_option,
    missing_value,
    unexpected_value, // a value glued to an option that takes none
    bad_value,
    unexpected_argument, // a word that is not an option
};

// The message names the option or word at fault.
using BoardOptionsResult = Result<BoardOptionsStatus>;

// Reads the words in order into options, over what it holds already (a later
// option wins). Options are "--name=value" or "--name value" (the next word is
// the value, whatever it looks like), and a name may be cut short as long as it
// still names one option only. Stops at the first fault; options then holds
// what came before it.
BoardOptionsResult parse_board_options(const std::vector<std::string>& words,
                                       BoardOptions& options);

// Sets one board option, named in full without "--" (as board_option_names()
// gives it); value is ignored by those that take none.
BoardOptionsResult apply_board_option(BoardOptions& options, std::string_view name,
                                      const std::string& value);

// The words of an environment variable's text: runs of anything but white
// space (space, tab, line feed, carriage return, vertical tab, form feed).
// There is no quoting, so no word holds white space.
std::vector<std::string> split_option_words(std::string_view text);

// A whole unsigned number in the given base (0: C's prefixes 0x and 0 choose
// it) from low to high (at most 2^32 - 1); nothing else may follow it.
std::optional<uint32_t> parse_option_number(const std::string& text, int base, uint64_t low,
                                            uint64_t high);

enum class FlashFileStatus { ok, open_failed, read_failed, too_large, write_failed };

// The message names the file and, where there is one, the OS reason.
using FlashFileResult = Result<FlashFileStatus>;

// Copies the binary image in the file to the start of flash; the rest keeps
// what it holds. An image larger than the flash changes nothing.
FlashFileResult load_flash_image(const std::string& file_name, std::vector<uint8_t>& flash);
// Writes the whole flash to the file, replacing it.
FlashFileResult save_flash_image(const std::string& file_name, const std::vector<uint8_t>& flash);
