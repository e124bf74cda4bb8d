/*
 * Starts test programs as child processes with their output in a file, waits on them and on text
 * in files with a time bound, and reads and writes the files they use, including Intel HEX images.
 * A Child owns a process id: its destructor kills and reaps any process still held, and wait_for
 * reaps the process itself and sets the id to -1 so the destructor then does nothing.
 * announced_port builds on wait_for_text and read_file to pick the port out of the first line a
 * target logs.
 */
#include "e2e/processes.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Swapping, rather than overwriting, hands the process this object held to other, whose destructor
// then kills and reaps it.
Child& Child::operator=(Child&& other) noexcept {
    std::swap(pid, other.pid);
    return *this;
}

// Ids of zero or less are skipped: the default -1, a reaped child's -1, and the -1 a failed fork
// returns.
Child::~Child() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

Child spawn(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& output,
            const std::vector<std::string>& environment) {
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A missing /dev/null, an unwritable output file or a missing dir ends the child with 127,
        // the same code as a failed execv, so wait_for reports 127.
        if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        // stdout and stderr share one descriptor, so both land in the one file in the order they
        // were written.
        dup2(out, 2);
        for (const std::string& setting : environment)
            putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv searches no PATH, so argv[0] must be a path to the program.
        execv(args[0], args.data());
        _exit(127);
    }
    return Child{pid};
}

int wait_for(Child& child, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (true) {
        pid_t done = waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) break;
        if (Clock::now() >= deadline) {
            // The blocking waitpid after SIGKILL reaps the child, so no zombie is left and the
            // destructor need not kill it again.
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            child.pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

bool wait_for_text(const fs::path& file, const std::string& text, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    // The whole file is read again on each 5 ms poll; a file not yet created reads as empty and
    // simply keeps the loop going.
    while (read_file(file).find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string announced_port(const fs::path& log) {
    const std::string prefix = "FLASHWIRE_COM1=";
    // The first line counts only once its newline has arrived, so a half-written line is never
    // parsed.
    if (!wait_for_text(log, "\n", 5)) return "";
    std::string first = read_file(log);
    first = first.substr(0, first.find('\n'));
    // rfind at position 0 is a starts-with test: "FLASHWIRE_COM1=/dev/pts/3" yields "/dev/pts/3",
    // and any other first line yields "".
    return first.rfind(prefix, 0) == 0 ? first.substr(prefix.size()) : "";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void write_hex(const fs::path& path, const Bytes& image) {
    std::ofstream out(path);
    char text[16];
    for (size_t at = 0; at < image.size(); at += 16) {
        const size_t n = std::min<size_t>(16, image.size() - at);
        // The checksum covers the length, both address bytes and the type 0 byte; for at = 16 and
        // n = 16 it starts at 16 + 0 + 16 = 32.
        unsigned sum = static_cast<unsigned>(n + (at >> 8) + (at & 0xFF));
        std::snprintf(text, sizeof text, ":%02X%04X00", static_cast<unsigned>(n),
                      static_cast<unsigned>(at));
        out << text;
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(text, sizeof text, "%02X", image[at + i]);
            out << text;
            sum += image[at + i];
        }
        // The two's complement of the low byte: a sum ending in 0x20 gives 0xE0, and one ending in
        // 0x00 gives 0x100 & 0xFF = 0.
        std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out << text;
    }
    out << ":00000001FF\n";
}

} // namespace e2e
