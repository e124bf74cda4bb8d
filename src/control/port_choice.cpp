#include "control/run.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "target/emulated_port.h"

namespace {

SerialOpen open_emulated_target() {
    // A board as small 8-bit microcontrollers come: the emulated target's
    // defaults.
    return SerialOpen{
        make_emulated_port(TargetSettings{}, TargetClock{monotonic_ns, sleep_until_ns}), {}};
}

} // namespace

SerialOpen open_chosen_port(const LinkOptions& options) {
    SerialOpen opened =
        options.emulated ? open_emulated_target() : open_serial_port(options.com_number);
    // Once the line is open, the first signal lets the run send its closing
    // sequence.
    if (opened.port) signals_defer_to_run();
    return opened;
}
