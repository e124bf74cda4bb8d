/*
 * Keeps one RunContext for the whole test process and gives each stage of the run the short
 * signature the tests call. reset_run_state replaces the context's contents between tests while
 * its storage stays put, so the exported references to the link, target, image and init bytes
 * always point into the current run. Each wrapper forwards to the stage function with the matching
 * part of the context and folds its result into a small integer.
 */
#include "support/run_state.h"

#include "platform/console.h"
#include "platform/process.h"
#include "support/fake_platform.h"

#include <stdexcept>

namespace {

// Never destroyed: its line would close on the fake port at exit, after the
// fake's own state may be gone.
RunContext& the_run = *new RunContext;

} // namespace

// These are bound once, at static initialisation, to members of the_run.
SerialLink& serial_link = the_run.link;
TargetInfo& target_info = the_run.target;
ImageBuffer& image_buffer = the_run.image;
// This is a reference to the whole array, so tests still see its size, INIT_STRING_SIZE.
char (&init_string)[INIT_STRING_SIZE] = the_run.init.bytes;

void reset_run_state(std::vector<std::string> arguments) {
    // The last test's line goes first, in the last test's virtual time.
    the_run.link.line.reset();
    fake::reset();
    // A fresh run in the same place, so that the references above stay good.
    the_run = RunContext{};
    the_run.arguments = std::move(arguments);
    // Options are parsed from the stored copy after the move, so arguments and options always
    // describe the same run.
    the_run.options = parse_options(the_run.arguments);
    // This overrides any pacing the arguments asked for, so every test sends one byte at a time.
    the_run.options.link.pacing = Pacing::byte_at_a_time;
    // Every port the run opens comes from the fake platform, whatever the emulated board is.
    the_run.open_port = [](const LinkOptions& options, const EmulatedBoard&) {
        return fake::open_port(options);
    };
    // The line sits on a quiet fake port set to 115200 bit/s. A failed configure throws its
    // message, so no test starts on an unconfigured line.
    the_run.link.line = std::make_unique<Line>(fake::make_quiet_port(), Pacing::byte_at_a_time);
    const Result<> configured = the_run.link.line->configure(115200);
    if (!configured.ok()) throw std::runtime_error(configured.message);
}

RunContext& run() {
    return the_run;
}

// All three overloads read the stored argument vector, so they see what the last reset received.
int16_t scan_option(int16_t kind, char letter, int16_t& out) {
    return scan_option(the_run.arguments, kind, letter, out);
}
int16_t scan_option(int16_t kind, char letter, int32_t& out) {
    return scan_option(the_run.arguments, kind, letter, out);
}
int16_t scan_option(int16_t kind, char letter, std::string& out) {
    return scan_option(the_run.arguments, kind, letter, out);
}
int16_t show_help() {
    return show_help(the_run.options) ? 1 : 0;
}
void decode_init_string() {
    decode_init_string(the_run.options, the_run.init);
}

void open_link() {
    const LinkOptions& options = the_run.options.link;
    announce_port(options, the_run.console);
    // The announcement goes out first in every case. A failure to open is printed to the console,
    // not returned.
    Result<> opened = open_link(the_run.link, options, the_run.open_port(options, the_run.board));
    if (!opened.ok()) console_print("%s\n", opened.message.c_str());
}
int16_t receive_byte(int16_t timeout_ticks) {
    return receive_byte(the_run.link, timeout_ticks);
}
void send_byte(uint8_t byte) {
    send_byte(the_run.link, byte);
}
void send_command(uint8_t code) {
    send_command(the_run.link, code);
}
void crc_update(uint8_t byte) {
    the_run.link.crc_register = crc16_update(the_run.link.crc_register, byte);
}

int32_t read_answer() {
    return answer_number(read_answer(the_run.link));
}
int16_t crc_check() {
    // Any CrcCheck other than the two named results counts as 2.
    switch (crc_check(the_run.link)) {
    case CrcCheck::confirmed:
        return 0;
    case CrcCheck::not_confirmed:
        return 1;
    default:
        return 2;
    }
}
int16_t connect_target() {
    std::string failure;
    // The port opener reads the_run when it is called, so any port opened while connecting uses
    // the run's current opener and board.
    ConnectRequest request{
        the_run.options.link, the_run.init.bytes,
        [](const LinkOptions& options) { return the_run.open_port(options, the_run.board); }};
    return connect_target(the_run.link, request, the_run.console, failure) == Connect::connected
               ? 0
               : 1;
}
int16_t read_device_info() {
    // Signatures are named from the list found relative to the running program's path.
    const TargetNamer target_name = [](uint32_t signature) {
        return lookup_target_name(signature, program_path());
    };
    return read_device_info(the_run.link, the_run.target, target_name, the_run.console) ==
                   DeviceInfoRead::complete
               ? 0
               : 1;
}
int16_t transfer_image(const std::string& name, int verify) {
    uint32_t highest = 0;
    const HexLoad loaded = load_image_file(the_run.image, name, highest);
    // A too-large image is told apart from every other load failure, which gives 1.
    if (loaded == HexLoad::too_large) return TRANSFER_TOO_LARGE;
    if (loaded != HexLoad::ok) return 1;
    // Any nonzero verify selects verification, and only 0 programs. The highest address found by
    // the load is passed on to the transfer.
    return transfer_image(the_run.link, the_run.target, the_run.image, highest, name,
                          verify == 0 ? TransferMode::program : TransferMode::verify,
                          the_run.console) == Transfer::done
               ? 0
               : 1;
}

bool allocate_image(uint32_t size) {
    return allocate_image(the_run.image, size);
}
void release_image() {
    release_image(the_run.image);
}
HexLoad load_hex_file(const std::string& name, uint32_t& highest) {
    return load_hex_file(the_run.image, name, highest);
}

int run_to_exit() {
    // The program path is recorded in the run before the main sequence runs. The sequence's result
    // then goes through finish_run to an exit status.
    the_run.program_path = program_path();
    return exit_status(finish_run(the_run, run_main_sequence(the_run)));
}
