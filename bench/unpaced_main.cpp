// flashwire with the wire clock switched off: the whole real program, handing
// bytes to the device as fast as it takes them, so that a benchmark sees what
// the host itself can do.
#include "control/run.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    platform_start();
    RunContext run = make_run_context(Arguments(argv, argv + argc));
    run.options.link.pacing = Pacing::unpaced;
    return exit_status(finish_run(run, run_main_sequence(run)));
}
