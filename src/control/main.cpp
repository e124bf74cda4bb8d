#include "control/control.h"
#include "platform/platform.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    platform_start();
    set_arguments(std::vector<std::string>(argv, argv + argc));
    run_main_sequence();
}
