// Helpers of the AVR bench tests: programs run as child processes, the bench's
// report, images and their HEX files, and a serial port on the bench's pty.
#pragma once

#include "support/child_process.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct Chip {
    const char* mcu;
    uint32_t available; // flash below the boot section
    uint32_t page_size;
    uint32_t buffer_size;
    const char* signature;
};

inline constexpr Chip ATMEGA328P{"atmega328p", 0x7800, 128, 1024, "1E950F"};
inline constexpr Chip ATMEGA2560{"atmega2560", 0x3F800, 256, 4096, "1E9801"};

std::string firmware_path(const Chip& chip, uint32_t baud);
// A fresh directory for one test's files.
std::string test_dir(const std::string& name);

// A program with its standard output and error together in a pipe (what it
// wrote so far in seen); it gets SIGTERM when the tests end.
using Process = support::Child;

Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
// Reads output until a line starting with prefix is complete; gives the rest of that line.
bool read_line_starting(Process& process, const std::string& prefix, std::string& rest,
                        int timeout_ms);

struct Ended {
    int exit_code = -1;      // -1: ended by a signal, or stopped at the time-out
    double wall_seconds = 0; // from the call of wait_for to the end
    std::string text;
};
// Reads all output and reaps the process; sends SIGTERM first when asked, and
// kills it once the time-out has passed.
Ended wait_for(Process& process, int timeout_ms, bool terminate = false);

struct Bench {
    Process process;
    std::string pty;
    std::string dump;
};
// Starts avr-bench for the chip with the firmware for baud; false when it did
// not name its pty.
bool start_bench(Bench& bench, const Chip& chip, uint32_t baud, const std::string& dir,
                 const std::vector<std::string>& extra_args = {});
// The bench's "key: value" report lines.
std::map<std::string, std::string> report_fields(const std::string& text);
uint64_t report_count(const std::map<std::string, std::string>& fields, const std::string& key);

std::vector<uint8_t> random_image(size_t size, uint32_t seed);
void write_file(const std::string& path, const std::vector<uint8_t>& data);
std::vector<uint8_t> read_file(const std::string& path);
// An Intel HEX file of the image, made by objcopy as a user would make it.
std::string make_hex(const std::vector<uint8_t>& image, const std::string& dir,
                     const std::string& name);

// The host side of the line, on the bench's pty.
struct Port {
    int fd = -1;
    uint32_t baud = 115200;
    uint16_t crc = 0; // CRC-16/ARC of every byte sent since the last check
};
bool open_port(Port& port, const std::string& path, uint32_t baud);
void close_port(Port& port);
// Sends at the line rate, as a UART would, so that the bench sees the host's pace.
void send_bytes(Port& port, const std::vector<uint8_t>& bytes);
// -1 when nothing came within the time-out.
int receive(Port& port, int timeout_ms);
std::vector<uint8_t> escape_stream(const std::vector<uint8_t>& image);
