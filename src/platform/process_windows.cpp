#include "base/exit_code.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/windows_internal.h"

#include <cstdio>
#include <cstdlib>
#include <mmsystem.h>
#include <string>

namespace {

// Written by the console control handler, which runs on a thread of its own.
volatile LONG signals_deferred = 0;
volatile LONG interrupt_flag = 0;

[[noreturn]] void end_at_once() {
    serial_restore_for_exit();
    console_restore();
    // No flush here: the main thread may hold the output stream's lock, and
    // every print has been flushed already.
    ExitProcess(static_cast<UINT>(exit_status(ExitCode::aborted)));
}

BOOL WINAPI on_console_control(DWORD event) {
    // While the line is open the first Ctrl-C or Ctrl-Break lets the run finish
    // through its exit routine; a second one, or closing the console, ends the
    // process at once.
    bool asks_to_end = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    if (asks_to_end && InterlockedCompareExchange(&signals_deferred, 0, 0) != 0 &&
        InterlockedCompareExchange(&interrupt_flag, 1, 0) == 0) {
        SetEvent(interrupt_event());
        return TRUE;
    }
    end_at_once();
}

} // namespace

HANDLE interrupt_event() {
    static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

void platform_start() {
    interrupt_event();
    // The system's timer otherwise wakes a wait in steps of about 15.6 ms, far
    // coarser than a byte time at 115200 bit/s.
    timeBeginPeriod(1);
    console_start();
    std::atexit(console_restore);
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

std::string program_path() {
    // The narrow (ANSI code page) form, as the C library's file functions that
    // open the target list beside the program take it.
    std::string path(MAX_PATH, '\0');
    for (;;) {
        DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::vector<std::string> other_target_lists(const std::string&) {
    // On Windows the list lies beside the program only.
    return {};
}

void signals_defer_to_run() {
    InterlockedExchange(&signals_deferred, 1);
}

bool interrupt_requested() {
    return InterlockedCompareExchange(&interrupt_flag, 0, 0) != 0;
}

void process_exit(int code) {
    console_restore();
    std::fflush(stdout);
    std::exit(code);
}

std::string system_message(DWORD code) {
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string message = n > 0 ? std::string(text, n) : "system error " + std::to_string(code);
    LocalFree(text);
    while (!message.empty() &&
           (message.back() == '\r' || message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}
