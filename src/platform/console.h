// The console: printf-style output shown at once; keys read without echo.
#pragma once

void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Ends a partly printed line, so that an error line starts on its own.
void console_fresh_line();
bool console_key_pressed();
// Waits for one key and gives it; gives -1 at once when no key can ever come
// (standard input at end of file).
int console_read_key();
// True when standard input is not a terminal (or console) and has ended: no
// key can ever end a wait.
bool console_input_ended();
