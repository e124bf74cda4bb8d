// The text that console_print shows for a printf format and its arguments,
// shared by every build of the console, the fake one of the tests included.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

inline std::string format_text(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string formatted(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(formatted.data(), formatted.size(), format, args);
    formatted.resize(static_cast<size_t>(n));
    return formatted;
}
