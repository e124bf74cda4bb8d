#include "platform/posix_internal.h"
#include "platform/process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t signals_deferred = 0;
volatile sig_atomic_t interrupt_signal = 0;

extern "C" void end_on_signal(int signal_number) {
    // While the line is open the first SIGINT or SIGTERM lets the run finish
    // through its exit routine; a second one, or any other, ends it at once.
    if (signals_deferred && interrupt_signal == 0 &&
        (signal_number == SIGINT || signal_number == SIGTERM)) {
        interrupt_signal = signal_number;
        return;
    }
    console_restore_terminal_from_signal();
    serial_restore_from_signal();
    // Raised again with the default action, the signal ends the process as it
    // would have, so that the parent sees how it ended.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
}

void restore_at_exit() {
    console_restore_terminal();
}

} // namespace

void platform_start() {
    // A missing fd 0, 1 or 2 would be handed to the serial device, which then
    // doubles as stdin or stdout.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) open("/dev/null", O_RDWR);
    }
    console_start();
    std::atexit(restore_at_exit);
    for (int signal_number : ENDING_SIGNALS) {
        struct sigaction previous;
        sigaction(signal_number, nullptr, &previous);
        // A signal ignored by whoever started the program stays ignored.
        if (previous.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = end_on_signal;
        sigemptyset(&action.sa_mask);
        for (int other : ENDING_SIGNALS)
            sigaddset(&action.sa_mask, other);
        sigaction(signal_number, &action, nullptr);
    }
}

std::string program_path() {
    std::string path(256, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::vector<std::string> other_target_lists(const std::string& program_path) {
    std::vector<std::string> places;
    // The user's: $XDG_CONFIG_HOME, which counts only as an absolute path,
    // else ~/.config.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (config != nullptr && config[0] == '/')
        places.push_back(std::string(config) + "/flashwire/targets.def");
    else if (home != nullptr && home[0] == '/')
        places.push_back(std::string(home) + "/.config/flashwire/targets.def");
    // The installation's: PREFIX/etc for a program in PREFIX/bin, where a
    // prefix named usr keeps its settings in the etc beside it (/usr/bin
    // reads /etc).
    const size_t slash = program_path.rfind('/');
    if (slash == std::string::npos) return places;
    const std::string bin = program_path.substr(0, slash);
    const size_t up = bin.rfind('/');
    if (up == std::string::npos || bin.compare(up + 1, std::string::npos, "bin") != 0)
        return places;
    std::string prefix = bin.substr(0, up);
    const size_t last = prefix.rfind('/');
    if (last != std::string::npos && prefix.compare(last + 1, std::string::npos, "usr") == 0)
        prefix.resize(last);
    places.push_back(prefix + "/etc/flashwire/targets.def");
    return places;
}

void signals_defer_to_run() {
    signals_deferred = 1;
}

bool interrupt_requested() {
    return interrupt_signal != 0;
}

void process_exit(int code) {
    console_restore_terminal();
    std::fflush(stdout);
    std::exit(code);
}
