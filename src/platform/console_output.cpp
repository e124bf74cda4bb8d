// Console output, the same on every OS: standard output through stdio,
// flushed after every print so that the spinner and the progress show at once.
#include "platform/console.h"
#include "platform/format_text.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

bool mid_line = false;

} // namespace

void console_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    mid_line = text.back() != '\n';
}

void console_fresh_line() {
    if (mid_line) console_print("\n");
}
