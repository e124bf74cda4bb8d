// The target definition file lookup on arbitrary file contents and arbitrary
// signatures, compared with what the C library's "%lX : %s" makes of each
// piece of at most 199 characters that fgets would hand out.
#include "fuzz_input.h"
#include "fuzz_targets.h"

#include "protocol/protocol.h"
#include "target_list/target_list.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t PIECE_MAX = 199;

// The number as the scan read it (sign, optional 0x, digits) taken as 32 bits;
// false when it needs more than 32 bits.
bool number_of_32_bits(std::string token, uint32_t& value) {
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        token.erase(0, 1);
    }
    if (token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X'))
        token.erase(0, 2);
    size_t first = token.find_first_not_of('0');
    token = first == std::string::npos ? "" : token.substr(first);
    if (token.size() > 8) return false;
    uint32_t magnitude =
        token.empty() ? 0 : static_cast<uint32_t>(std::strtoul(token.c_str(), nullptr, 16));
    value = negative ? 0u - magnitude : magnitude;
    return true;
}

std::string expected_name(uint32_t signature, const std::string& contents,
                          const std::string& definition_path) {
    if (contents.empty()) return definition_path;
    for (size_t start = 0; start < contents.size();) {
        size_t end = std::min(contents.size(), start + PIECE_MAX);
        size_t line_feed = contents.find('\n', start);
        if (line_feed != std::string::npos && line_feed < end) end = line_feed + 1;
        // A zero byte ends the text that the scan sees.
        const std::string piece = contents.substr(start, end - start).c_str();
        start = end;
        unsigned long number = 0;
        char name[PIECE_MAX + 1] = {};
        int number_start = 0;
        int number_end = 0;
        if (std::sscanf(piece.c_str(), " %n%lX%n : %199s", &number_start, &number, &number_end,
                        name) != 2)
            continue;
        uint32_t value = 0;
        if (number_of_32_bits(piece.substr(static_cast<size_t>(number_start),
                                           static_cast<size_t>(number_end - number_start)),
                              value) &&
            value == signature)
            return name;
    }
    return "";
}

// A folder of its own for the program path, removed when the process ends.
struct ScratchFolder {
    std::string path;
    ScratchFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string name = std::string(base && *base ? base : "/tmp") + "/flashwire-fuzz-XXXXXX";
        if (mkdtemp(name.data()) != nullptr) path = name;
    }
    ~ScratchFolder() {
        if (path.empty()) return;
        unlink((path + "/flashwDEF").c_str());
        rmdir(path.c_str());
    }
};

} // namespace

std::string fuzz_definition_file(const uint8_t* data, size_t size) {
    static const ScratchFolder scratch;
    const std::string& folder = scratch.path;
    if (folder.empty()) return {};
    FuzzInput input{data, size};
    uint32_t signature = input.word();
    signature = signature << 16 | input.word();
    const std::vector<uint8_t> bytes = input.rest();
    const std::string contents(bytes.begin(), bytes.end());

    const std::string program = folder + "/flashwire";
    const std::string definition = folder + "/flashwDEF";
    int fd = open(definition.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return {};
    bool written =
        write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    close(fd);
    if (!written) return {};

    const std::string shown = lookup_target_name(signature, program);
    const std::string expected = expected_name(signature, contents, definition);
    if (shown != expected) return "name \"" + shown + "\" where \"" + expected + "\" was due";
    return {};
}
