// flashwire-target: the emulated bootloader as a program of its own, on a new
// pseudo-terminal or on a serial device, so that flashwire can be tried and
// tested against a whole target over a real tty.
#include "base/exit_code.h"
#include "emulator/tool/peer_tty.h"
#include "emulator/tool/session.h"
#include "emulator/tool/session_log.h"
#include "emulator/tool/tool_options.h"

#include <cstdio>
#include <string>
#include <sys/prctl.h>

namespace {

int report_error(const std::string& what) {
    std::fprintf(stderr, "flashwire-target: %s\n", what.c_str());
    return exit_status(ExitCode::failed);
}

// Writes the flash out when asked; false when it cannot.
bool save_flash(const Session& session) {
    const std::string& path = session.options.board.flash_out;
    if (path.empty()) return true;
    FlashFileResult saved = save_flash_image(path, session.target.flash);
    if (!saved.ok()) report_error(saved.message);
    return saved.ok();
}

} // namespace

int main(int argc, char** argv) {
    ParsedOptions parsed = parse_options(argc, argv);
    if (parsed.status == OptionsRead::help) {
        print_help();
        return exit_status(ExitCode::complete);
    }
    if (!parsed.ok()) {
        print_usage_error(parsed.message);
        return exit_status(ExitCode::usage);
    }
    Session session;
    session.options = parsed.value;
    const ToolOptions& options = session.options;
    // The line model hands each reply over when it is due; the default timer
    // slack of 50 us would make every one of them late by that much.
    prctl(PR_SET_TIMERSLACK, 1UL);
    if (Result<> set_up = set_up_target(session); !set_up.ok()) return report_error(set_up.message);
    install_stop_handlers();

    ResultWith<PeerTty> opened = options.device.empty()
                                     ? open_pty(options.baud_rate)
                                     : open_device(options.device, options.baud_rate);
    if (!opened.ok()) return report_error(opened.message);
    session.tty = opened.value;
    session.start_ns = now_ns();
    announce(session);

    ResultWith<Ending> served = serve(session);
    if (!served.ok()) return report_error(served.message);
    print_target_log(session);
    log_session_end(session, served.value);

    ExitCode code = served.value == Ending::line_lost ? ExitCode::failed : ExitCode::complete;
    if (!save_flash(session)) code = ExitCode::failed;
    close_peer_tty(session.tty);
    return exit_status(code);
}
