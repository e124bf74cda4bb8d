// The process: start, program path, signals and the end.
#pragma once

#include <string>
#include <vector>

// Makes the standard streams valid, sets up the console and the signal
// handlers.
void platform_start();
// The executable's real full path (empty when it cannot be found).
std::string program_path();
// Where the target list is looked for when none lies beside the program, in
// that order.
std::vector<std::string> other_target_lists(const std::string& program_path);
// From now on the first SIGINT or SIGTERM (Ctrl-C, Ctrl-Break) only asks the
// run to end (interrupt_requested), so that the target still gets the closing
// sequence. Before, such a signal ends the process at once.
void signals_defer_to_run();
bool interrupt_requested();
// Flushes the output, restores the console and ends the process. The serial
// port is closed by its owner before.
[[noreturn]] void process_exit(int code);
