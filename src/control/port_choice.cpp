/*
 * Opens the line a run talks through: the OS serial port by its number or, with /D, an emulated
 * target on the real clock that can start with the board's flash image and dump its flash to a
 * file at close.
 */
#include "control/run.h"
#include "emulator/emulated_port.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "port/open_port.h"

namespace {

PortOpen open_emulated_target(const EmulatedBoard& board) {
    EmulatedPortHooks hooks;
    if (board.flash_given) {
        // The capture copies the image when the port is opened, so later changes to the board do
        // not reach the target.
        hooks.on_power_up = [flash = board.flash](EmulatedTarget& target) { target.flash = flash; };
    }
    if (!board.flash_out.empty()) {
        hooks.on_close = [path = board.flash_out](const EmulatedTarget& target) {
            FlashFileResult saved = save_flash_image(path, target.flash);
            if (!saved.ok()) {
                console_fresh_line();
                console_print("FLASHWIRE_TARGET: %s\n", saved.message.c_str());
            }
        };
    }
    return PortOpen(
        make_emulated_port(board.settings, TargetClock{monotonic_ns, sleep_until_ns}, hooks));
}

} // namespace

PortOpen open_chosen_port(const LinkOptions& options, const EmulatedBoard& board) {
    PortOpen opened =
        options.emulated ? open_emulated_target(board) : open_port(options.com_number);
    // Once the line is open, the first signal lets the run send its closing
    // sequence.
    if (opened.ok()) signals_defer_to_run();
    return opened;
}
