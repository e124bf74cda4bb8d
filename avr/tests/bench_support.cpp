/*
 * Gives the AVR bench tests their shared machinery: child programs with their output collected,
 * the bench's "key: value" report, random images and their HEX files, and a host serial line on
 * the bench's pty. A test calls start_bench, which spawns the bench and waits until its "pty: "
 * line names the terminal, then open_port on that path. After that, send_bytes writes at the
 * line's pace and folds every byte into port.crc, and receive reads one byte at a time. Finally
 * wait_for ends the bench and returns its text for report_fields and report_count. Output piles up
 * in process.seen across calls, so earlier lines stay searchable.
 */
#include "bench_support.h"

#include "support/crc16_oracle.h"
#include "support/pty.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll treats a negative time-out as "wait forever".
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Appends what is readable within timeout_ms; false at end of output.
bool read_some(Process& process, int timeout_ms) {
    pollfd pfd{process.output, POLLIN, 0};
    // A time-out or poll error still returns true; only a read of 0 bytes or a read error ends the
    // output.
    if (poll(&pfd, 1, timeout_ms) <= 0) return true;
    char buffer[4096];
    ssize_t n = read(process.output, buffer, sizeof buffer);
    if (n <= 0) return false;
    process.seen.append(buffer, static_cast<size_t>(n));
    return true;
}

speed_t speed_constant(uint32_t baud) {
    // Only the five rates the tests use are mapped; any other rate throws instead of opening the
    // port.
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        throw std::invalid_argument("no speed constant for " + std::to_string(baud));
    }
}

} // namespace

std::string firmware_path(const Chip& chip, uint32_t baud) {
    return std::string(AVR_FIRMWARE_DIR) + "/boot-" + chip.mcu + "-" + std::to_string(baud) +
           ".elf";
}

std::string test_dir(const std::string& name) {
    std::filesystem::path dir = std::filesystem::path(AVR_TEST_TMP) / name;
    // Removing the old tree first keeps an earlier run's files, such as a flash-out.bin, from
    // being read as this run's.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    support::Program program;
    program.argv = argv;
    program.environment = extra_env;
    // A test that dies must not leave a simulator running on a shared machine.
    program.end_with_parent = true;
    support::Streams streams;
    streams.output_pipe = true;
    Process process = support::start(program, streams);
    if (!process.running()) throw std::runtime_error("cannot start " + argv.at(0));
    return process;
}

bool read_line_starting(Process& process, const std::string& prefix, std::string& rest,
                        int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t at = 0;
        // Each pass rescans seen from its start, so a line that arrived before the call is still
        // found. For example, seen "pty: /dev/pts/5\n" with prefix "pty: " gives rest
        // "/dev/pts/5".
        while (at < process.seen.size()) {
            size_t end = process.seen.find('\n', at);
            // A last line without its newline is left alone until more output completes it.
            if (end == std::string::npos) break;
            if (process.seen.compare(at, prefix.size(), prefix) == 0) {
                rest = process.seen.substr(at + prefix.size(), end - at - prefix.size());
                return true;
            }
            at = end + 1;
        }
        if (remaining_ms(deadline) == 0 || !read_some(process, remaining_ms(deadline)))
            return false;
    }
}

Ended wait_for(Process& process, int timeout_ms, bool terminate) {
    if (terminate) kill(process.pid, SIGTERM);
    // Past the time-out the process gets SIGTERM and a few seconds to report
    // what it has seen before it is killed.
    const support::Ending ending = support::finish_child(process, timeout_ms, terminate ? 0 : 5);
    Ended ended;
    ended.wall_seconds = ending.seconds;
    ended.text = ending.output;
    // An exit code is kept only for a normal exit, and after a time-out only when termination was
    // asked for; every other ending leaves -1.
    if (ending.exited() && (!ending.timed_out || terminate))
        ended.exit_code = ending.exit_code() < 0 ? -1 : ending.exit_code();
    return ended;
}

bool start_bench(Bench& bench, const Chip& chip, uint32_t baud, const std::string& dir,
                 const std::vector<std::string>& extra_args) {
    bench.dump = dir + "/flash-out.bin";
    std::vector<std::string> argv{
        AVR_BENCH_BIN, "--mcu",   chip.mcu, "--firmware", firmware_path(chip, baud),
        "--flash-out", bench.dump};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    bench.process = spawn(argv);
    // False when no "pty: " line comes within 10 s; otherwise bench.pty holds the path to open.
    return read_line_starting(bench.process, "pty: ", bench.pty, 10000);
}

std::map<std::string, std::string> report_fields(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(": ");
        // The first space must be the one after the colon, so keys hold no spaces: "overruns: 0"
        // gives overruns → "0", while "the bootloader said: x" is skipped. A later line with the
        // same key overwrites an earlier one.
        if (colon != std::string::npos && line.find(' ') > colon)
            fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return fields;
}

uint64_t report_count(const std::map<std::string, std::string>& fields, const std::string& key) {
    auto it = fields.find(key);
    // A missing key throws, so an absent field fails the test instead of reading as zero; stoull
    // also throws on a value that is not a number.
    if (it == fields.end()) throw std::runtime_error("the bench report has no " + key);
    return std::stoull(it->second);
}

std::vector<uint8_t> random_image(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> image(size);
    for (auto& b : image)
        b = static_cast<uint8_t>(generator());
    return image;
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    // Checked after the write, so a failed open or a short write both throw.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string make_hex(const std::vector<uint8_t>& image, const std::string& dir,
                     const std::string& name) {
    std::string bin = dir + "/" + name + ".bin";
    std::string hex = dir + "/" + name + ".hex";
    write_file(bin, image);
    Process objcopy = spawn({AVR_OBJCOPY, "-I", "binary", "-O", "ihex", bin, hex});
    Ended ended = wait_for(objcopy, 30000);
    // On a non-zero exit the exception carries objcopy's own output.
    if (ended.exit_code != 0) throw std::runtime_error("objcopy failed: " + ended.text);
    return hex;
}

bool open_port(Port& port, const std::string& path, uint32_t baud) {
    const speed_t speed = speed_constant(baud);
    port.fd = support::open_raw(path, O_CLOEXEC, {.speed = speed, .local = true, .flush = true});
    if (port.fd < 0) return false;
    port.baud = baud;
    // The CRC starts again at zero with each opened port; baud is kept for the pacing in
    // send_bytes.
    port.crc = 0;
    return true;
}

void close_port(Port& port) {
    if (port.fd >= 0) close(port.fd);
    // Setting -1 makes a second close_port do nothing.
    port.fd = -1;
}

void send_bytes(Port& port, const std::vector<uint8_t>& bytes) {
    constexpr size_t CHUNK = 32;
    auto start = Clock::now();
    for (size_t at = 0; at < bytes.size(); at += CHUNK) {
        size_t n = std::min(CHUNK, bytes.size() - at);
        if (write(port.fd, bytes.data() + at, n) != static_cast<ssize_t>(n))
            throw std::runtime_error(std::string("write to the bench: ") + std::strerror(errno));
        // Each byte takes 10 bits on the wire (start, 8 data, stop), so byte k is due k·10/baud s
        // after start. For example, 32 bytes at 115200 come to 320,000,000/115200 ≈ 2777 µs. Due
        // times count from start, so an overslept chunk does not push back the later ones.
        auto due = start + std::chrono::microseconds((at + n) * 10'000'000ULL / port.baud);
        std::this_thread::sleep_until(due);
    }
    // The CRC is updated only after every write has succeeded; a throw leaves it unchanged.
    port.crc = support::crc16_arc(port.crc, bytes);
}

int receive(Port& port, int timeout_ms) {
    pollfd pfd{port.fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return -1;
    uint8_t b;
    // Gives 0–255, or -1 on time-out, poll error, or a hang-up whose read returns 0.
    return read(port.fd, &b, 1) == 1 ? b : -1;
}

std::vector<uint8_t> escape_stream(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> out;
    for (uint8_t b : image) {
        // 0x13 and 0xA5 go out as 0xA5 followed by the byte plus 0x80 in 8 bits: 0x13 → A5 93 and
        // 0xA5 → A5 25. The stream is therefore one byte longer for each such byte.
        if (b == 0x13 || b == 0xA5) {
            out.push_back(0xA5);
            out.push_back(static_cast<uint8_t>(b + 0x80));
        } else {
            out.push_back(b);
        }
    }
    return out;
}
