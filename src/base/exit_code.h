// The exit codes of flashwire and flashwire-target, defined here once.
#pragma once

enum class ExitCode : int {
    complete = 0, // flashwire: the run completed; flashwire-target: the session ended
    failed = 1,   // a stage failed; a device or a file could not be used
    aborted = 2,  // flashwire: a key, a signal, or the help shown
    // flashwire-target: a command line it cannot use. The two programs share
    // the number but not the meaning, and both stay as scripts know them:
    // flashwire ignores what it does not understand, so it never has a usage
    // error, and a signal ends flashwire-target's session as it should end
    // (code 0), so it never aborts.
    usage = 2,
};

constexpr int exit_status(ExitCode code) {
    return static_cast<int>(code);
}
