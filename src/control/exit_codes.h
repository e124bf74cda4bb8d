// The process's exit codes.
#pragma once

enum ExitCode : int {
    EXIT_COMPLETE = 0,
    EXIT_FAILED = 1,
    EXIT_ABORTED = 2, // a key, a signal, or the help shown
};
