// The command line: "-" or "/", one letter in either case, the value glued
// to the letter. The first argument from the left that qualifies wins;
// anything unrecognised is ignored. Parsed once, into Options.
#pragma once

#include "base/result.h"
#include "link/serial_link.h"
#include "protocol/protocol.h"

#include <cstdint>
#include <map>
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

// The variables of the process environment that flashwire reads besides
// the ports, by name; a variable set to "" counts as not set.
using Environment = std::map<std::string, std::string>;
constexpr const char* CONNECT_TIMEOUT_VARIABLE = "FLASHWIRE_CONNECT_TIMEOUT";
constexpr const char* RESET_VARIABLE = "FLASHWIRE_RESET";
Environment read_environment();

struct Options {
    bool help = false;        // /?, or the exact words -h and --help
    bool version = false;     // the exact word --version
    LinkOptions link;         // /B, /C, /D
    std::string init_text;    // /I ("" when not given)
    std::string program_file; // /P ("" when not given)
    std::string verify_file;  // /V ("" when not given)
    // FLASHWIRE_CONNECT_TIMEOUT as given ("" when not set), and in ns (0: the
    // wait for the bootloader ends only at a key).
    std::string connect_timeout;
    int64_t connect_timeout_ns = 0;
    ResetPulse reset; // FLASHWIRE_RESET
    // Fails with the line to show when a variable cannot be used; the run
    // then ends before the port is opened.
    Result<> settings;
};

Options parse_options(const Arguments& arguments, const Environment& environment = {});

// Zero-terminated bytes sent to wake the bootloader; "Tovu" unless /I says.
// 130 bytes, the size this buffer has always had; the /I text it is decoded
// from is cut at 81 characters, and a decoded text is never longer than its
// source, so it never fills.
constexpr int INIT_STRING_SIZE = 130;
struct InitString {
    char bytes[INIT_STRING_SIZE] = "Tovu";
};
void decode_init_string(const Options& options, InitString& init);

// With /? shows the help and waits for a key; gives whether it did.
bool show_help(const Options& options);
// With --version shows "flashwire <version>"; gives whether it did.
bool show_version(const Options& options);
