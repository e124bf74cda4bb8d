/*
 * Formats a printf-style text and hands the whole string to the console in one show call.
 */
#include "protocol/run_console.h"

#include "platform/format_text.h"

#include <cstdarg>

void show(RunConsole& console, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = format_text(format, args);
    va_end(args);
    console.show(text);
}
