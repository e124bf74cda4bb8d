// Checks of a program's console text, shared by the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2e {

// The text with its control characters shown; long progress lines cut to
// their start and end, which tell.
inline std::string printable(std::string text) {
    if (text.size() > 3000) text = text.substr(0, 1500) + "[...]" + text.substr(text.size() - 1500);
    std::string out;
    for (char c : text) {
        if (c == '\b')
            out += "\\b";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n\n";
        else
            out += c;
    }
    return out;
}

// Each part must appear in the console, in this order.
inline void expect_in_order(const std::string& console, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& part : parts) {
        size_t found = console.find(part, at);
        EXPECT_NE(found, std::string::npos)
            << "missing, in order: \"" << printable(part) << "\"\nconsole:\n"
            << printable(console);
        if (found == std::string::npos) return;
        at = found + part.size();
    }
}

} // namespace e2e
