// One run: its state, made by main and handed to the stages, and the main
// sequence that drives them in their fixed order.
#pragma once

#include "control/emulated_board.h"
#include "control/options.h"
#include "image/image.h"
#include "link/serial_link.h"
#include "protocol/protocol.h"

#include <functional>
#include <string>
#include <vector>

struct RunContext {
    Arguments arguments;
    Options options;
    InitString init;
    SerialLink link;
    TargetInfo target;
    ImageBuffer image;
    std::string program_path;
    std::vector<std::string> other_target_lists;
    EmulatedBoard board; // with /D
    // The port that the options choose: the OS's serial port or, with /D, the
    // built-in emulated target.
    std::function<PortOpen(const LinkOptions&, const EmulatedBoard&)> open_port;
};

// Parses the arguments; the ports are the real ones.
RunContext make_run_context(Arguments arguments);

[[noreturn]] void run_main_sequence(RunContext& run);
// The exit routine: the closing sequence on every way out, the message, a
// moment for the target, and the end of the process.
[[noreturn]] void finish_run(RunContext& run, const char* message, int exit_code);

// The port of the options, opened: how make_run_context chooses.
PortOpen open_chosen_port(const LinkOptions& options, const EmulatedBoard& board);
