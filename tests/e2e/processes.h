// Child processes and files for the end-to-end tests. Every wait has a bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

using Bytes = std::vector<uint8_t>;

// A child still running when its owner goes (a failed assertion) is killed.
struct Child {
    pid_t pid = -1;
    Child() = default;
    explicit Child(pid_t p) : pid(p) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept : pid(other.pid) { other.pid = -1; }
    Child& operator=(Child&& other) noexcept;
    ~Child();
};

// Runs argv[0] in dir with stdin from /dev/null and stdout and stderr into output.
Child spawn(const std::vector<std::string>& argv, const std::filesystem::path& dir,
            const std::filesystem::path& output, const std::vector<std::string>& environment = {});
// The child's exit code; -1 when it had to be killed at the bound, -2 when a
// signal ended it.
int wait_for(Child& child, double seconds);
// Waits until the file holds the text; false past the bound.
bool wait_for_text(const std::filesystem::path& file, const std::string& text, double seconds);
// The pty that flashwire-target announced on the first line of its log; empty
// when none came in time.
std::string announced_port(const std::filesystem::path& log);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);
// The image from address 0 as an Intel HEX file of 16-byte records (at most 64 KiB).
void write_hex(const std::filesystem::path& path, const Bytes& image);

} // namespace e2e
