// The calls that change a COM port's settings and modem lines, taken through
// a table so that a test can record them: what the port must never do (raise
// DTR or RTS, leave its own settings behind) shows only in those calls.
#pragma once

#include <windows.h>

struct ComCalls {
    BOOL(WINAPI* get_comm_state)(HANDLE, LPDCB);
    BOOL(WINAPI* set_comm_state)(HANDLE, LPDCB);
    BOOL(WINAPI* get_comm_timeouts)(HANDLE, LPCOMMTIMEOUTS);
    BOOL(WINAPI* set_comm_timeouts)(HANDLE, LPCOMMTIMEOUTS);
    BOOL(WINAPI* escape_comm_function)(HANDLE, DWORD);
    BOOL(WINAPI* purge_comm)(HANDLE, DWORD);
    BOOL(WINAPI* close_handle)(HANDLE);
};

// The system's own calls, unless a test has swapped some.
extern ComCalls com_calls;
