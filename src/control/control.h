// Run control: the argument list, options, init string, main sequence and exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The process arguments; argument 0 is never scanned.
void set_arguments(std::vector<std::string> arguments);

// Option kinds of scan_option.
constexpr int16_t OPTION_FLAG = 1;
constexpr int16_t OPTION_NUMBER = 3;
constexpr int16_t OPTION_LONG_NUMBER = 4;
constexpr int16_t OPTION_TEXT = 6;

// Gives 1 when an argument qualifies (out written), 0 otherwise (out unchanged).
int16_t scan_option(int16_t kind, char letter, int16_t& out); // kinds 1 and 3
int16_t scan_option(int16_t kind, char letter, int32_t& out); // kind 4
int16_t scan_option(int16_t kind, char letter, std::string& out); // kind 6

int16_t show_help();
void decode_init_string();

// Zero-terminated bytes sent to wake the bootloader; "Tovu" at start.
constexpr int INIT_STRING_SIZE = 130;
extern char init_string[INIT_STRING_SIZE];

[[noreturn]] void run_main_sequence();
[[noreturn]] void finish_run(const char* message, int16_t exit_code);
// Set once finish_run has begun: the closing sequence goes out whatever asks
// the run to end meanwhile.
extern bool run_finishing;
