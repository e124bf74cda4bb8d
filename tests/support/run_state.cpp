#include "support/run_state.h"

#include "control/control.h"
#include "image/image.h"
#include "link/serial_link.h"
#include "protocol/protocol.h"
#include "support/fake_platform.h"

#include <cstring>

void reset_run_state(std::vector<std::string> arguments) {
    fake::reset();
    serial_link = SerialLink{};
    target_info = TargetInfo{};
    release_image();
    std::memset(init_string, 0, sizeof init_string);
    std::strcpy(init_string, "Tovu");
    set_arguments(std::move(arguments));
    run_finishing = false;
}
