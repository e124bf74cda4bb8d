// avr-bench's command line.
#pragma once

#include <cstdint>
#include <string>

struct Options {
    std::string mcu;
    std::string firmware;
    std::string flash_in;
    std::string flash_out;
    std::string link;
    uint32_t frequency = 16000000;
    uint32_t spm_busy_us = 4000;
    uint32_t power_on_after_ms = 0;
    bool real_time = true;
};

// -1 when the command line is right; otherwise the exit status, the help or
// the usage printed.
int parse_options(int argc, char** argv, Options& options);
