/*
 * Runs platform code inside a child process and ends that child the way the program ends.
 * start_link_child wraps a body: a LineLost thrown in it is printed and ends the child with the
 * failed status, and a normal return closes the link. open_link_or_end opens a link on COM n and
 * ends the child the same way when opening fails.
 */
#include "support/linux/platform_test_support.h"

#include "control/run.h"
#include "platform/console.h"
#include "platform/process.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

void start_platform_with_com1(const std::string& device) {
    // Set first, so the variable is in place when platform_start runs.
    setenv("FLASHWIRE_COM1", device.c_str(), 1);
    platform_start();
}

namespace {

// As the exit routine ends a run that has no target to talk to.
[[noreturn]] void end_without_target(SerialLink& link, const std::string& line) {
    // Starts a fresh line, so the message does not continue a half-written line of output.
    console_fresh_line();
    console_print("%s\n", line.c_str());
    close_link(link);
    process_exit(exit_status(ExitCode::failed));
}

} // namespace

Child start_link_child(const std::function<void(SerialLink&)>& body, int stdin_fd) {
    return start_child(
        [&body] {
            SerialLink link;
            try {
                body(link);
            } catch (const LineLost& lost) {
                end_without_target(link, lost.message);
            }
            // Reached only when the body returns normally, because end_without_target never
            // returns.
            close_link(link);
        },
        stdin_fd);
}

void open_link_or_end(SerialLink& link, uint32_t baud_rate, int com_number) {
    LinkOptions options;
    options.com_number = com_number;
    options.baud_rate = baud_rate;
    // The port comes from open_chosen_port with a default EmulatedBoard, as the run chooses it.
    const Result<> opened = open_link(link, options, open_chosen_port(options, EmulatedBoard{}));
    if (!opened.ok()) end_without_target(link, opened.message);
}
