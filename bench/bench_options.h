// The benchmark's command line.
#pragma once

#include "bench_config.h"

#include <cstdint>

namespace bench {

struct Options {
    bool full = false;
    bool smoke = false;
    bool single = false; // a case option was given: that case alone
    bool builtin = false;
    bool network = false;
    uint32_t boards = 0;
    uint32_t repeat = 1;
    Case one;
};

// -1 when the command line is right; otherwise the exit status, the help or
// the usage printed.
int parse_options(int argc, char** argv, Options& o);

} // namespace bench
