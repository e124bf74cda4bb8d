// One run: its state, made by main and handed to the stages, and the main
// sequence that drives them in their fixed order.
#pragma once

#include "base/exit_code.h"
#include "control/emulated_board.h"
#include "control/options.h"
#include "control/run_console_of_platform.h"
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
    EmulatedBoard board;     // with /D
    PlatformConsole console; // what the exchanges show, and the key that ends a wait
    // The port that the options choose: the OS's serial port or, with /D, the
    // built-in emulated target.
    std::function<PortOpen(const LinkOptions&, const EmulatedBoard&)> open_port;
};

// Parses the arguments; the ports are the real ones.
RunContext make_run_context(Arguments arguments);

// How a run ends: what the exit routine does, the line it shows last and the
// exit code.
struct Ending {
    enum class Way {
        at_once,          // nothing more is sent or shown (help, version)
        without_target,   // no target to talk to: the line on a fresh line
        leave_bootloader, // the closing sequence, the line, a moment for the target
    };
    Way way;
    std::string message;
    ExitCode code;
};

// The stages in their fixed order, up to the first that ends the run.
Ending run_main_sequence(RunContext& run);
// The exit routine, run once on every way out: closes the line and releases
// the image as the ending asks, and gives the code that the process ends with.
ExitCode finish_run(RunContext& run, const Ending& ending);

// The port of the options, opened: how make_run_context chooses.
PortOpen open_chosen_port(const LinkOptions& options, const EmulatedBoard& board);
