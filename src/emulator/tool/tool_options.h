// flashwire-target's command line: the line it serves, the target's board
// options and faults, and how much it logs.
#pragma once

#include "base/result.h"
#include "emulator/target_options.h"

#include <cstdint>
#include <string>

struct ToolOptions {
    BoardOptions board;
    std::string device; // empty: a new pseudo-terminal
    uint32_t baud_rate = 115200;
    bool unpaced = false;
    bool quiet = false;
    bool timing = false;
    bool spin = false;
};

enum class OptionsRead {
    ok,
    help,     // asked for: shown, then the program ends with code 0
    unusable, // the message says why (empty when getopt has said it)
};
using ParsedOptions = ResultWith<ToolOptions, OptionsRead>;

// Reads the command line, up to the help or the first option it cannot use.
ParsedOptions parse_options(int argc, char** argv);
void print_help();
// The command line's fault and where to read more; the program then ends
// with code 2.
void print_usage_error(const std::string& message);
