#include "platform/console.h"
#include "platform/posix_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

termios saved_terminal;
volatile sig_atomic_t terminal_changed = 0;

// A byte read by the key test, handed out by the next console_read_key.
int pending_key = -1;
// Once stdin has ended it stays ended; polling it again would report it
// readable at once and turn every wait into a spin.
bool stdin_ended = false;

// Gives 1 for a byte taken into pending_key, 0 for nothing yet, -1 for end of
// input (read errors such as a terminal's hang-up end it too).
int take_key_byte() {
    unsigned char byte;
    ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n == 1) {
        pending_key = byte;
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    stdin_ended = true;
    return -1;
}

} // namespace

bool console_key_pressed() {
    if (pending_key >= 0) return true;
    if (stdin_ended) return false;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0) return false;
    return take_key_byte() == 1;
}

int console_read_key() {
    while (pending_key < 0 && !stdin_ended) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, -1) > 0) take_key_byte();
    }
    int key = pending_key;
    pending_key = -1;
    return key;
}

bool console_input_ended() {
    return stdin_ended;
}

void console_start() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    termios keys = saved_terminal;
    // ISIG stays on, so that Ctrl-C still ends the program.
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    terminal_changed = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) terminal_changed = 0;
}

void console_restore_terminal() {
    if (!terminal_changed) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    terminal_changed = 0;
}

void console_restore_terminal_from_signal() {
    if (terminal_changed) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
}
