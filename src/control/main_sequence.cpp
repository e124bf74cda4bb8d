/*
 * Drives one flashwire run from its options to its exit code. make_run_context parses the
 * arguments and the environment. run_main_sequence then handles help, version, bad settings and
 * the emulated board, and calls run_stages to connect, read the device info, check the CRC and run
 * the program and verify transfers. Every stage outcome becomes an Ending, whose Way tells
 * finish_run how to close: at once, without the target, or by sending the bootloader its exit
 * commands. LinkInterrupted and LineLost from the stages are turned into Endings, which the caller
 * passes on to finish_run.
 */
#include "base/exit_code.h"
#include "control/run.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "target_list/target_list.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// The target gets a moment to act on the exit command before the line closes.
constexpr int32_t FINAL_WAIT_TICKS = 3;

// The final messages are kept letter for letter as this loader has always
// printed them, spelling included ("Hex-file to large", "wrong device
// informations"): scripts and users that drive it match these lines.
Ending failed(const std::string& message) {
    // A failure found once the link is open still goes through the closing sequence, so the target
    // is told to leave the bootloader.
    return {Ending::Way::leave_bootloader, message, ExitCode::failed};
}

// The line is only printed; nothing more is sent over the link.
Ending no_target(const std::string& line) {
    return {Ending::Way::without_target, line, ExitCode::failed};
}

// A device that is gone gets no closing sequence: the run ends at once.
ExitCode end_without_target(RunContext& run, const std::string& line) {
    console_fresh_line();
    console_print("%s\n", line.c_str());
    // This way returns from finish_run without any other cleanup, so the link is closed and the
    // image released here.
    close_link(run.link);
    release_image(run.image);
    return ExitCode::failed;
}

std::optional<Ending> run_transfer(RunContext& run, const std::string& name, TransferMode mode,
                                   const char* failure_message) {
    // Filled in by load_image_file and handed on to transfer_image.
    uint32_t highest = 0;
    const HexLoad loaded = load_image_file(run.image, name, highest);
    // A file too large for the target gets its own line. Any other load failure, and any transfer
    // that is not done, share failure_message.
    if (loaded == HexLoad::too_large) return failed("Hex-file to large for target!");
    if (loaded != HexLoad::ok || transfer_image(run.link, run.target, run.image, highest, name,
                                                mode, run.console) != Transfer::done)
        return failed(failure_message);
    // No Ending means the stage passed, and run_stages goes on.
    return std::nullopt;
}

Ending run_stages(RunContext& run) {
    // connect_target opens the port through run.open_port with run.board, which holds the emulated
    // board when /D is set.
    ConnectRequest request{
        run.options.link, run.init.bytes,
        [&run](const LinkOptions& options) { return run.open_port(options, run.board); },
        run.options.connect_timeout_ns, run.options.reset};
    const Result<Connect> connection = connect_target(run.link, request, run.console);
    // A port that would not open gets no closing sequence; timeouts and aborts still leave the
    // bootloader.
    if (connection.status == Connect::open_failed) return no_target(connection.message);
    if (connection.status == Connect::aborted)
        return {Ending::Way::leave_bootloader, "\nAborted", ExitCode::aborted};
    if (connection.status == Connect::timed_out)
        return failed("\nNo answer from the bootloader within " + run.options.connect_timeout +
                      " s");

    // The target may have missed the first init bytes, so a mismatch of the
    // first check means nothing; only "not offered" is remembered.
    const bool crc_offered = crc_check(run.link) != CrcCheck::not_offered;

    const TargetNamer target_name = [&run](uint32_t signature) {
        return lookup_target_name(signature, run.program_path, run.other_target_lists);
    };
    if (read_device_info(run.link, run.target, target_name, run.console) !=
        DeviceInfoRead::complete)
        return failed("Error, wrong device informations");
    // If the CRC was offered, the second check must now confirm it.
    if (crc_offered && crc_check(run.link) != CrcCheck::confirmed) return failed("CRC-Error");

    // The buffer is sized from the available size of the target read above; failure ends the run
    // before any transfer.
    if (!allocate_image(run.image, run.target.available_size))
        return failed("Memory allocation error !");
    // The clock starts after allocation, so the elapsed time covers the transfers and the final
    // CRC check.
    int32_t start_tick = tick_count();

    // Program runs before verify, so /P and /V together verify what was just written.
    if (!run.options.program_file.empty()) {
        if (auto ending =
                run_transfer(run, run.options.program_file, TransferMode::program, "Program-Error"))
            return *ending;
    }
    if (!run.options.verify_file.empty()) {
        if (auto ending =
                run_transfer(run, run.options.verify_file, TransferMode::verify, "Verify-Error"))
            return *ending;
    }

    // A third CRC check after the transfers; a mismatch here also leaves the bootloader.
    if (crc_offered) {
        if (crc_check(run.link) != CrcCheck::confirmed) return failed("CRC-Error");
        console_print("CRC: o.k.\n");
    }

    console_print("Elapsed time: %4.2f seconds\n",
                  static_cast<double>(ticks_since(start_tick)) / TICKS_PER_SECOND);
    // The empty message makes finish_run print only a newline after the exit commands.
    return {Ending::Way::leave_bootloader, "", ExitCode::complete};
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

Ending run_main_sequence(RunContext& run) {
    // Help and version end before any port is opened.
    if (show_help(run.options)) return {Ending::Way::at_once, "", ExitCode::aborted};
    if (show_version(run.options)) return {Ending::Way::at_once, "", ExitCode::complete};
    // Nothing has been shown yet, so the line starts where it stands.
    if (!run.options.settings.ok()) return no_target(run.options.settings.message);
    decode_init_string(run.options, run.init);
    if (run.options.link.emulated) {
        // FLASHWIRE_TARGET is read only with /D; when it is unset, getenv gives null and the
        // defaults apply.
        Result<> prepared = prepare_emulated_board(std::getenv("FLASHWIRE_TARGET"), run.board);
        if (!prepared.ok()) return no_target(prepared.message);
    }
    // An interrupt still leaves the bootloader with ExitCode::aborted, while a lost line ends
    // without target.
    try {
        return run_stages(run);
    } catch (const LinkInterrupted&) {
        return {Ending::Way::leave_bootloader, "\nAborted", ExitCode::aborted};
    } catch (const LineLost& lost) {
        return no_target(lost.message);
    }
}

ExitCode finish_run(RunContext& run, const Ending& ending) {
    if (ending.way == Ending::Way::at_once) return ending.code;
    if (ending.way == Ending::Way::without_target) return end_without_target(run, ending.message);
    run.link.finishing = true;
    try {
        // Leaves the bootloader on every way out, whatever stage failed.
        send_command(run.link, END_OF_DATA);
        send_command(run.link, LEAD_BYTE);
        send_command(run.link, CMD_EXIT);
        release_image(run.image);
        console_print("%s\n", ending.message.c_str());
        // The wait counts from the print, so the target gets FINAL_WAIT_TICKS after the flush to
        // act on CMD_EXIT.
        int32_t printed = tick_count();
        flush_link(run.link);
        wait_until_tick(tick_after(printed, FINAL_WAIT_TICKS));
    } catch (const LineLost& lost) {
        // A line lost while closing turns the run into a failure, whatever code the ending
        // carried.
        return end_without_target(run, lost.message);
    }
    close_link(run.link);
    return ending.code;
}
