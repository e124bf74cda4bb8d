// Reading a text file of records one line at a time, however long the line:
// what a record can hold is kept, the rest only looked at.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

inline bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// One line of the file without its line feed, kept up to Capacity characters.
template <size_t Capacity> struct TextLine {
    char kept[Capacity];
    size_t length = 0;
    bool text_beyond = false; // more than blanks past what was kept

    std::string_view text() const { return {kept, length}; }
};

enum class LineRead { line, end_of_file, error };

// Reads up to and including the next line feed, appending to what the line
// holds already (the start of a line that was read to tell the file's format).
template <size_t Capacity> LineRead read_text_line(std::FILE* file, TextLine<Capacity>& line) {
    bool read_any = line.length > 0;
    int c;
    while ((c = std::getc(file)) != EOF) {
        read_any = true;
        if (c == '\n') break;
        if (line.length < Capacity) {
            line.kept[line.length++] = static_cast<char>(c);
        } else if (!is_blank(c)) {
            line.text_beyond = true;
        }
    }
    if (std::ferror(file)) return LineRead::error;
    return read_any ? LineRead::line : LineRead::end_of_file;
}
