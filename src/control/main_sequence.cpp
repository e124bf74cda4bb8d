#include "control/control.h"

#include "image/image.h"
#include "link/serial_link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"

#include <string>

namespace {

constexpr int16_t EXIT_COMPLETE = 0;
constexpr int16_t EXIT_FAILED = 1;
constexpr int16_t EXIT_ABORTED = 2;
// The target gets a moment to act on the exit command before the line closes.
constexpr int32_t FINAL_WAIT_TICKS = 3;

constexpr int16_t CRC_NOT_OFFERED = 2;

void run_transfer(const std::string& name, int verify, const char* failure_message) {
    int16_t result = transfer_image(name, verify);
    if (result == TRANSFER_TOO_LARGE) finish_run("Hex-file to large for target!", EXIT_FAILED);
    if (result != 0) finish_run(failure_message, EXIT_FAILED);
}

} // namespace

void run_main_sequence() {
    if (show_help()) process_exit(EXIT_ABORTED);
    decode_init_string();

    if (connect_target() != 0) finish_run("\nAborted", EXIT_ABORTED);

    // The target may have missed the first init bytes, so a mismatch of the
    // first check means nothing; only "not offered" is remembered.
    int16_t first_crc_result = crc_check();

    if (read_device_info() != 0) finish_run("Error, wrong device informations", EXIT_FAILED);
    if (first_crc_result != CRC_NOT_OFFERED && crc_check() != 0) finish_run("CRC-Error", EXIT_FAILED);

    if (!allocate_image(target_info.available_size))
        finish_run("Memory allocation error !", EXIT_FAILED);
    int32_t start_tick = tick_count();

    std::string file_name;
    if (scan_option(OPTION_TEXT, 'P', file_name) && !file_name.empty())
        run_transfer(file_name, 0, "Program-Error");
    if (scan_option(OPTION_TEXT, 'V', file_name) && !file_name.empty())
        run_transfer(file_name, 1, "Verify-Error");

    if (first_crc_result != CRC_NOT_OFFERED) {
        if (crc_check() != 0) finish_run("CRC-Error", EXIT_FAILED);
        console_print("CRC: o.k.\n");
    }

    int32_t elapsed =
        static_cast<int32_t>(static_cast<uint32_t>(tick_count()) - static_cast<uint32_t>(start_tick));
    console_print("Elapsed time: %4.2f seconds\n", static_cast<double>(elapsed) / TICKS_PER_SECOND);
    finish_run("", EXIT_COMPLETE);
}

bool run_finishing = false;

void finish_run(const char* message, int16_t exit_code) {
    run_finishing = true;
    // Leaves the bootloader on every way out, whatever stage failed.
    send_command(END_OF_DATA);
    send_command(LEAD_BYTE);
    send_command(CMD_EXIT);
    release_image();
    console_print("%s\n", message);
    int32_t printed = tick_count();
    wait_until_tick(
        static_cast<int32_t>(static_cast<uint32_t>(printed) + static_cast<uint32_t>(FINAL_WAIT_TICKS)));
    process_exit(exit_code);
}
