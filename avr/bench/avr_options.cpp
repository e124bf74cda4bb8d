/*
 * Turns the command line into Options. getopt_long reads long options only, since the short-option
 * string is empty, and hands each one to take_option. take_option stores text values as given and
 * sends numbers through take_number's check. Parsing stops at the first option that yields an exit
 * status; otherwise -1 tells main to run with the defaults that Options holds.
 */
#include "avr_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>

namespace {

void usage(FILE* out) {
    std::fputs("Usage: avr-bench --mcu NAME --firmware FILE [options]\n"
               "Runs an AVR bootloader in simavr with USART0 on a new pseudo-terminal.\n"
               "\n"
               "  --mcu NAME         atmega328p or atmega2560 (any MCU simavr knows)\n"
               "  --firmware FILE    bootloader ELF, linked into the boot section\n"
               "  --frequency HZ     CPU clock (default 16000000)\n"
               "  --flash-in FILE    binary image loaded at address 0 before the start\n"
               "  --flash-out FILE   the whole flash, written when the run ends\n"
               "  --spm-busy-us N    busy time of each page erase and page write (default 4000,\n"
               "                     0 for none)\n"
               "  --power-on-after-ms N  keep the chip off for N ms after the pty is named;\n"
               "                     what the host sends meanwhile is lost\n"
               "  --no-real-time     run as fast as the machine allows\n"
               "  --link PATH        symlink to the pty\n"
               "  --help             this text\n"
               "\n"
               "The first line on standard output names the pty. The run ends when the\n"
               "bootloader starts the application (leaves the boot section), when the\n"
               "firmware stops the CPU, or on SIGINT or SIGTERM; the bench then writes the\n"
               "flash and prints its counters, overruns among them.\n",
               out);
}

// Base 0 accepts decimal, 0x hex or leading-0 octal, so "010" reads as 8. The whole text must be
// the number: "4000us" leaves end on 'u' and fails, an empty text leaves end at text, and ERANGE
// sets errno.
bool parse_number(const char* text, uint32_t& value) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 0);
    if (errno || end == text || *end || v > UINT32_MAX) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Values start at 1 and stay below '?', which getopt_long returns for an unknown option or a
// missing value, so that case reaches take_option's default.
enum {
    MCU = 1,
    FIRMWARE,
    FREQUENCY,
    FLASH_IN,
    FLASH_OUT,
    SPM_BUSY,
    POWER_ON_AFTER,
    NO_REAL_TIME,
    LINK,
    HELP
};

// getopt_long stops at the all-zero entry, so it must stay last.
const option LONG_OPTIONS[] = {
    {"mcu", required_argument, nullptr, MCU},
    {"firmware", required_argument, nullptr, FIRMWARE},
    {"frequency", required_argument, nullptr, FREQUENCY},
    {"flash-in", required_argument, nullptr, FLASH_IN},
    {"flash-out", required_argument, nullptr, FLASH_OUT},
    {"spm-busy-us", required_argument, nullptr, SPM_BUSY},
    {"power-on-after-ms", required_argument, nullptr, POWER_ON_AFTER},
    {"no-real-time", no_argument, nullptr, NO_REAL_TIME},
    {"link", required_argument, nullptr, LINK},
    {"help", no_argument, nullptr, HELP},
    {nullptr, 0, nullptr, 0},
};

// A number option's value, at least low; -1 when it is one, else 2 and the
// line that says what was wrong.
int take_number(const char* name, const char* text, uint32_t& value, uint32_t low = 0) {
    // A value below low fails the same way as text that is not a number: with low 1, "--frequency
    // 0" gives status 2.
    if (parse_number(text, value) && value >= low) return -1;
    std::fprintf(stderr, "avr-bench: bad %s %s\n", name, text);
    return 2;
}

// Takes one option with its value; -1 to go on, else the exit status (the
// help, the usage or what was wrong printed).
int take_option(int opt, const char* value, Options& options) {
    switch (opt) {
    case MCU:
        options.mcu = value;
        return -1;
    case FIRMWARE:
        options.firmware = value;
        return -1;
    case FLASH_IN:
        options.flash_in = value;
        return -1;
    case FLASH_OUT:
        options.flash_out = value;
        return -1;
    case LINK:
        options.link = value;
        return -1;
    case NO_REAL_TIME:
        options.real_time = false;
        return -1;
    case FREQUENCY:
        return take_number("--frequency", value, options.frequency, 1);
    case SPM_BUSY:
        // No lower bound here: 0 is a valid busy time, meaning none.
        return take_number("--spm-busy-us", value, options.spm_busy_us);
    case POWER_ON_AFTER:
        return take_number("--power-on-after-ms", value, options.power_on_after_ms);
    case HELP:
        usage(stdout);
        return 0;
    // getopt_long has already printed its own complaint for '?', so only the usage follows.
    default:
        usage(stderr);
        return 2;
    }
}

} // namespace

int parse_options(int argc, char** argv, Options& options) {
    int opt;
    while ((opt = getopt_long(argc, argv, "", LONG_OPTIONS, nullptr)) != -1) {
        // The first status of 0 or 2 ends parsing, and later options are not read.
        if (int status = take_option(opt, optarg, options); status >= 0) return status;
    }
    // Leftover arguments are refused as well, since the program takes no positional ones.
    if (optind < argc || options.mcu.empty() || options.firmware.empty()) {
        usage(stderr);
        return 2;
    }
    return -1;
}
