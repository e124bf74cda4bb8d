/*
 * Builds the run from argv, runs it, and exits with its ending's status.
 */
#include "control/run.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    platform_start();
    RunContext run = make_run_context(Arguments(argv, argv + argc));
    return exit_status(finish_run(run, run_main_sequence(run)));
}
