// One fresh RunContext per test, as a new process would make it, on the fake
// platform; and the stage calls in the short form the tests use: each works
// on that context and gives the stage's result as the number the tables
// were written with (crc_check: 0 confirmed, 1 not confirmed, 2 not offered;
// read_answer: the value, -1 silence, -2 protocol error).
#pragma once

#include "base/exit_code.h"
#include "control/run.h"
#include "target_list/target_list.h"

#include <string>
#include <vector>

// Makes a fresh run with these arguments: options parsed, init string
// "Tovu", and a line already open on the fake port at 115200 bit/s (for
// tests that start in the middle of a run; open_link and connect_target
// open their own).
void reset_run_state(std::vector<std::string> arguments = {"flashwire"});
RunContext& run();

// The parts of the run that tests look at.
extern SerialLink& serial_link;
extern TargetInfo& target_info;
extern ImageBuffer& image_buffer;
extern char (&init_string)[INIT_STRING_SIZE];

int16_t scan_option(int16_t kind, char letter, int16_t& out);
int16_t scan_option(int16_t kind, char letter, int32_t& out);
int16_t scan_option(int16_t kind, char letter, std::string& out);
int16_t show_help();
void decode_init_string();

// The announcement and the opening of the port, as connect_target starts.
void open_link();
int16_t receive_byte(int16_t timeout_ticks);
void send_byte(uint8_t byte);
void send_command(uint8_t code);
void crc_update(uint8_t byte);

int32_t read_answer();
int16_t crc_check();
int16_t connect_target();   // 0 connected, 1 aborted
int16_t read_device_info(); // 0 complete, 1 unusable
constexpr int16_t TRANSFER_TOO_LARGE = 2;
// Loads the file, as the main sequence does, and sends it.
int16_t transfer_image(const std::string& name, int verify); // 0 done, 1 failed, 2 too large

bool allocate_image(uint32_t size);
void release_image();
HexLoad load_hex_file(const std::string& name, uint32_t& highest);

// The main sequence and the exit routine on run() as it stands, as main runs
// them; gives the exit code.
int run_to_exit();
