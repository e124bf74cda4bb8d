#include "control/exit_codes.h"
#include "control/run.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The target gets a moment to act on the exit command before the line closes.
constexpr int32_t FINAL_WAIT_TICKS = 3;

// A device that is gone gets no closing sequence: the run ends at once.
[[noreturn]] void end_without_target(RunContext& run, const std::string& line) {
    console_fresh_line();
    console_print("%s\n", line.c_str());
    close_link(run.link);
    release_image(run.image);
    process_exit(EXIT_FAILED);
}

void run_transfer(RunContext& run, const std::string& name, TransferMode mode,
                  const char* failure_message) {
    Transfer result = transfer_image(run.link, run.target, run.image, name, mode);
    if (result == Transfer::too_large)
        finish_run(run, "Hex-file to large for target!", EXIT_FAILED);
    if (result != Transfer::done) finish_run(run, failure_message, EXIT_FAILED);
}

void run_stages(RunContext& run) {
    ConnectRequest request{
        run.options.link, run.init.bytes,
        [&run](const LinkOptions& options) { return run.open_port(options, run.board); },
        run.options.connect_timeout_ns, run.options.reset};
    std::string failure;
    Connect connection = connect_target(run.link, request, failure);
    if (connection == Connect::open_failed) end_without_target(run, failure);
    if (connection == Connect::aborted) finish_run(run, "\nAborted", EXIT_ABORTED);
    if (connection == Connect::timed_out) {
        const std::string line =
            "\nNo answer from the bootloader within " + run.options.connect_timeout + " s";
        finish_run(run, line.c_str(), EXIT_FAILED);
    }

    // The target may have missed the first init bytes, so a mismatch of the
    // first check means nothing; only "not offered" is remembered.
    const bool crc_offered = crc_check(run.link) != CrcCheck::not_offered;

    if (read_device_info(run.link, run.target, run.program_path, run.other_target_lists) !=
        DeviceInfo::complete)
        finish_run(run, "Error, wrong device informations", EXIT_FAILED);
    if (crc_offered && crc_check(run.link) != CrcCheck::confirmed)
        finish_run(run, "CRC-Error", EXIT_FAILED);

    if (!allocate_image(run.image, run.target.available_size))
        finish_run(run, "Memory allocation error !", EXIT_FAILED);
    int32_t start_tick = tick_count();

    if (!run.options.program_file.empty())
        run_transfer(run, run.options.program_file, TransferMode::program, "Program-Error");
    if (!run.options.verify_file.empty())
        run_transfer(run, run.options.verify_file, TransferMode::verify, "Verify-Error");

    if (crc_offered) {
        if (crc_check(run.link) != CrcCheck::confirmed) finish_run(run, "CRC-Error", EXIT_FAILED);
        console_print("CRC: o.k.\n");
    }

    console_print("Elapsed time: %4.2f seconds\n",
                  static_cast<double>(ticks_since(start_tick)) / TICKS_PER_SECOND);
    finish_run(run, "", EXIT_COMPLETE);
}

} // namespace

RunContext make_run_context(Arguments arguments) {
    RunContext run;
    run.arguments = std::move(arguments);
    run.options = parse_options(run.arguments, read_environment());
    run.program_path = program_path();
    run.other_target_lists = other_target_lists(run.program_path);
    run.open_port = open_chosen_port;
    return run;
}

void run_main_sequence(RunContext& run) {
    if (show_help(run.options)) process_exit(EXIT_ABORTED);
    if (show_version(run.options)) process_exit(EXIT_COMPLETE);
    if (!run.options.setting_error.empty()) {
        console_print("%s\n", run.options.setting_error.c_str());
        process_exit(EXIT_FAILED);
    }
    decode_init_string(run.options, run.init);
    if (run.options.link.emulated) {
        std::string fault = prepare_emulated_board(std::getenv("FLASHWIRE_TARGET"), run.board);
        if (!fault.empty()) {
            console_print("%s\n", fault.c_str());
            process_exit(EXIT_FAILED);
        }
    }
    try {
        run_stages(run);
    } catch (const LinkInterrupted&) {
        finish_run(run, "\nAborted", EXIT_ABORTED);
    } catch (const LineLost& lost) {
        end_without_target(run, lost.message);
    }
    // run_stages ends in finish_run on every way.
    process_exit(EXIT_FAILED);
}

void finish_run(RunContext& run, const char* message, int exit_code) {
    run.link.finishing = true;
    try {
        // Leaves the bootloader on every way out, whatever stage failed.
        send_command(run.link, END_OF_DATA);
        send_command(run.link, LEAD_BYTE);
        send_command(run.link, CMD_EXIT);
        release_image(run.image);
        console_print("%s\n", message);
        int32_t printed = tick_count();
        flush_link(run.link);
        wait_until_tick(tick_after(printed, FINAL_WAIT_TICKS));
    } catch (const LineLost& lost) {
        end_without_target(run, lost.message);
    }
    close_link(run.link);
    process_exit(exit_code);
}
