#include "platform/console.h"
#include "platform/windows_internal.h"

#include <cstdio>
#include <string>

namespace {

HANDLE input = INVALID_HANDLE_VALUE;
bool input_is_console = false;
DWORD saved_mode = 0;
volatile LONG mode_changed = 0;

// A key taken from a console input by the key test, handed out by the next
// console_read_key.
int console_key = -1;

// Standard input that is not a console (a pipe, a file, NUL) cannot be
// polled: a pipe's peek fails under some hosts and a file is always
// "signalled". So a thread reads it one byte at a time, blocking. It hands a
// byte over through key_ready and waits until it is taken before reading
// the next; at the end of the input it sets key_ready and leaves piped_key
// at -1 for good: the end is never a key.
HANDLE key_ready = nullptr; // manual reset: a byte, or the end, is there
HANDLE key_taken = nullptr; // auto reset
int piped_key = -1;

DWORD WINAPI read_piped_keys(void*) {
    for (;;) {
        unsigned char byte = 0;
        DWORD n = 0;
        if (!ReadFile(input, &byte, 1, &n, nullptr) || n == 0) {
            SetEvent(key_ready);
            // The thread stays, idle, until the process ends. A thread that
            // ends on its own can still be on its way out when the process
            // ends (the help, which ends at once when the input has ended);
            // wine then stops it in the middle of its exit, and now and then
            // the process does not get through its own and the wine server
            // kills it about half a second later. A thread that waits is
            // stopped cleanly.
            Sleep(INFINITE);
        }
        piped_key = byte;
        SetEvent(key_ready);
        WaitForSingleObject(key_taken, INFINITE);
    }
}

bool piped_input_ready() {
    return key_ready != nullptr && WaitForSingleObject(key_ready, 0) == WAIT_OBJECT_0;
}

int take_piped_key() {
    int key = piped_key;
    if (key < 0) return -1;
    piped_key = -1;
    ResetEvent(key_ready);
    SetEvent(key_taken);
    return key;
}

// Reads the console events that are waiting; keeps the first key-down event
// that carries a character (shift keys and the like carry none).
void take_console_events() {
    // The console hands its events over only to a program that waits on the
    // input handle; a zero wait is enough.
    while (console_key < 0 && WaitForSingleObject(input, 0) == WAIT_OBJECT_0) {
        INPUT_RECORD record;
        DWORD n = 0;
        if (!ReadConsoleInputA(input, &record, 1, &n) || n == 0) return;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            record.Event.KeyEvent.uChar.AsciiChar != 0)
            console_key = static_cast<unsigned char>(record.Event.KeyEvent.uChar.AsciiChar);
    }
}

} // namespace

void console_start() {
    input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        // No standard input at all: no key can ever come.
        key_ready = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        return;
    }
    if (GetConsoleMode(input, &saved_mode)) {
        input_is_console = true;
        // Ctrl-C stays processed input, so that it still reaches the control
        // handler rather than coming in as a key.
        DWORD keys = saved_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
        if (SetConsoleMode(input, keys)) InterlockedExchange(&mode_changed, 1);
        return;
    }
    key_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    key_taken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE reader = CreateThread(nullptr, 0, read_piped_keys, nullptr, 0, nullptr);
    if (reader == nullptr)
        SetEvent(key_ready);
    else
        CloseHandle(reader);
}

void console_restore() {
    if (InterlockedExchange(&mode_changed, 0) != 0) SetConsoleMode(input, saved_mode);
}

bool console_key_pressed() {
    if (input_is_console) {
        take_console_events();
        return console_key >= 0;
    }
    return piped_input_ready() && piped_key >= 0;
}

int console_read_key() {
    if (input_is_console) {
        while (console_key < 0) {
            WaitForSingleObject(input, INFINITE);
            take_console_events();
        }
        int key = console_key;
        console_key = -1;
        return key;
    }
    if (key_ready == nullptr) return -1;
    WaitForSingleObject(key_ready, INFINITE);
    return take_piped_key();
}

bool console_input_ended() {
    return !input_is_console && piped_input_ready() && piped_key < 0;
}
