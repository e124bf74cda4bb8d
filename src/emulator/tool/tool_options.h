// flashwire-target's command line: the line it serves, the target's board
// options and faults, and how much it logs.
#pragma once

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

// Reads the command line. Help ends the program with code 0 and a command
// line it cannot use with code 2, both before anything is opened.
ToolOptions parse_options(int argc, char** argv);
