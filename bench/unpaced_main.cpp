// flashwire with the wire clock switched off: the whole real program, handing
// bytes to the device as fast as it takes them, so that a benchmark sees what
// the host itself can do.
#include "control/control.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    platform_start();
    serial_without_wire_clock();
    set_arguments(std::vector<std::string>(argv, argv + argc));
    run_main_sequence();
}
