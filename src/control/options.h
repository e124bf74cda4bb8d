// The command line: "-" or "/", one letter in either case, the value glued
// to the letter. The first argument from the left that qualifies wins;
// anything unrecognised is ignored. Parsed once, into Options.
#pragma once

#include "link/serial_link.h"

#include <cstdint>
#include <string>
#include <vector>

// The process arguments; argument 0 is never scanned.
using Arguments = std::vector<std::string>;

// Option kinds of scan_option.
constexpr int16_t OPTION_FLAG = 1;
constexpr int16_t OPTION_NUMBER = 3;
constexpr int16_t OPTION_LONG_NUMBER = 4;
constexpr int16_t OPTION_TEXT = 6;

// Gives 1 when an argument qualifies (out written), 0 otherwise (out unchanged).
int16_t scan_option(const Arguments& arguments, int16_t kind, char letter,
                    int16_t& out); // kinds 1, 3
int16_t scan_option(const Arguments& arguments, int16_t kind, char letter, int32_t& out); // kind 4
int16_t scan_option(const Arguments& arguments, int16_t kind, char letter,
                    std::string& out); // kind 6

struct Options {
    bool help = false;        // /?
    LinkOptions link;         // /B, /C, /D
    std::string init_text;    // /I ("" when not given)
    std::string program_file; // /P ("" when not given)
    std::string verify_file;  // /V ("" when not given)
};

Options parse_options(const Arguments& arguments);

// Zero-terminated bytes sent to wake the bootloader; "Tovu" unless /I says.
constexpr int INIT_STRING_SIZE = 130;
struct InitString {
    char bytes[INIT_STRING_SIZE] = "Tovu";
};
void decode_init_string(const Options& options, InitString& init);

// With /? shows the help and waits for a key; gives whether it did.
bool show_help(const Options& options);
