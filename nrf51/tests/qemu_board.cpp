/*
 * Runs each test's board: QEMU with the bootloader under a timeout program, QEMU's monitor socket,
 * and a uart-relay on QEMU's UART pty, against which flashwire then runs. Board's constructor goes
 * step by step: start QEMU, read its pty name, connect and greet the monitor, then start the relay
 * and read its pty. It records the first failing step in failure_ and returns early, skipping the
 * later steps. dump_flash and monitor talk over the monitor socket. finish quits QEMU, lets the
 * relay end and parses its "key: value" report. The free helpers fill a fresh per-test directory
 * with images, hex files and logs.
 */
#include "qemu_board.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace nrf51 {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// QEMU's own bound, beyond any test's length.
constexpr const char* QEMU_LIFETIME_S = "600";
// Bound in seconds for each start-up step: QEMU naming its pty, its monitor accepting a
// connection, and the relay naming its pty.
constexpr double START_S = 10;
// One monitor reply may take this long, which also covers a memsave of the whole flash.
constexpr int MONITOR_ANSWER_MS = 20000;

// The rest of the first line of file that starts with prefix; empty when none
// came within the bound.
std::string line_after(const fs::path& file, const std::string& prefix, double seconds) {
    // Once wait_for_text succeeds the prefix is in the file, so find below is never npos; the loop
    // then waits for the value's end, which may still be unwritten, with a fresh deadline, so the
    // whole wait can reach twice seconds.
    if (!support::wait_for_text(file, prefix, seconds)) return "";
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::string text = support::read_file(file);
        size_t at = text.find(prefix) + prefix.size();
        // A space ends the value too, so only its first word returns: "pty: /dev/pts/7\n" with
        // prefix "pty: " gives "/dev/pts/7".
        size_t end = text.find_first_of(" \r\n", at);
        if (end != std::string::npos) return text.substr(at, end - at);
        if (Clock::now() >= deadline) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int connect_monitor(const fs::path& socket_path, double seconds) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path also needs its terminating NUL, so a path of sizeof sun_path bytes or more is
    // refused rather than cut short.
    if (socket_path.native().size() >= sizeof address.sun_path) return -1;
    std::strcpy(address.sun_path, socket_path.c_str());
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    // The socket may not exist yet; each failed connect closes its descriptor and tries again
    // every 20 ms until the deadline.
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return fd;
        close(fd);
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reads until the monitor's prompt; what came before it, or empty past the bound.
std::string read_to_prompt(int fd) {
    const std::string prompt = "(qemu) ";
    std::string text;
    auto deadline = Clock::now() + std::chrono::milliseconds(MONITOR_ANSWER_MS);
    // A reply may come in several reads, so text grows until the prompt shows; the text returned
    // includes the prompt. A timeout, poll error or end of file gives empty, which callers take as
    // failure.
    while (text.find(prompt) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return "";
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return "";
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

void end_child(support::Child& child, double seconds) {
    if (child.pid <= 0) return;
    // SIGTERM, not the SIGKILL of Child's destructor: `timeout` passes it on
    // to QEMU, while a killed `timeout` would leave QEMU running.
    kill(child.pid, SIGTERM);
    support::wait_for(child, seconds);
}

} // namespace

fs::path test_dir(const std::string& name) {
    fs::path dir = fs::path(NRF51_TEST_TMP) / name;
    // Anything left from an earlier run of the same name goes, so no stale dump or log is read as
    // this run's.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

Bytes read_bytes(const fs::path& path) {
    std::string text = support::read_file(path);
    return Bytes(text.begin(), text.end());
}

Bytes application_image(size_t size, uint32_t seed, bool plain_filler) {
    Bytes image = read_bytes(NRF51_APP_BIN);
    // The image starts with the test application, so size must be at least its length.
    if (image.empty() || image.size() > size)
        throw std::runtime_error("the test application " NRF51_APP_BIN " is missing or too big");
    std::mt19937 generator(seed);
    while (image.size() < size) {
        auto b = static_cast<uint8_t>(generator());
        // With plain_filler these four values are drawn again rather than used; the seed fixes the
        // sequence, so the same size and seed always give the same image.
        if (plain_filler && (b == 0x12 || b == 0x13 || b == 0xA4 || b == 0xA5)) continue;
        image.push_back(b);
    }
    return image;
}

fs::path make_hex(const Bytes& image, uint32_t address, const fs::path& dir,
                  const std::string& name) {
    fs::path bin = dir / (name + ".bin");
    fs::path hex = dir / (name + ".hex");
    support::write_file(bin, image);
    // objcopy turns the raw bytes into Intel HEX shifted by address, so the records start there;
    // its messages go to name.objcopy.txt for the error below.
    support::Child objcopy =
        support::spawn({ARM_OBJCOPY, "-I", "binary", "-O", "ihex",
                        "--change-addresses=" + std::to_string(address), bin, hex},
                       dir, dir / (name + ".objcopy.txt"));
    if (support::wait_for(objcopy, 30) != 0)
        throw std::runtime_error("objcopy failed: " +
                                 support::read_file(dir / (name + ".objcopy.txt")));
    return hex;
}

Board::Board(const fs::path& dir, const RelayLine& line, const Bytes& preload) : dir_(dir) {
    // The monitor's socket is named relative to dir, where QEMU runs, as a
    // socket's path may not be longer than 107 bytes; the test reaches it
    // through QEMU's working directory in /proc.
    std::vector<std::string> qemu{TIMEOUT_PROGRAM,
                                  "-k",
                                  "5",
                                  QEMU_LIFETIME_S,
                                  QEMU_SYSTEM_ARM,
                                  "-M",
                                  "microbit",
                                  "-display",
                                  "none",
                                  "-serial",
                                  "pty",
                                  "-monitor",
                                  "unix:monitor.sock,server,nowait",
                                  "-kernel",
                                  NRF51_BOOT_ELF};
    // The preload goes into flash at APP_BASE through QEMU's loader device, so the chip starts
    // with that application area.
    if (!preload.empty()) {
        support::write_file(dir / "preload.bin", preload);
        qemu.push_back("-device");
        qemu.push_back("loader,file=" + (dir / "preload.bin").string() +
                       ",addr=" + std::to_string(APP_BASE));
    }
    qemu_ = support::spawn(qemu, dir, dir / "qemu.txt");
    // QEMU names on its output the pty it made for -serial pty; that path becomes the relay's
    // --device.
    std::string uart = line_after(dir / "qemu.txt", "char device redirected to ", START_S);
    if (uart.empty()) {
        failure_ = "QEMU named no pty: " + support::read_file(dir / "qemu.txt");
        return;
    }
    monitor_fd_ = connect_monitor(
        fs::path("/proc") / std::to_string(qemu_.pid) / "cwd" / "monitor.sock", START_S);
    // The greeting's prompt is read here, so each later monitor() reply starts with the answer to
    // its own command.
    if (monitor_fd_ < 0 || read_to_prompt(monitor_fd_).empty()) {
        failure_ = "QEMU's monitor did not answer on " + (dir / "monitor.sock").string() + ": " +
                   support::read_file(dir / "qemu.txt");
        return;
    }

    std::vector<std::string> relay{NRF51_RELAY_BIN,
                                   "--device",
                                   uart,
                                   "--baud",
                                   std::to_string(line.baud),
                                   "--target-log",
                                   (dir / "target.bin").string()};
    if (line.one_wire) relay.push_back("--one-wire");
    if (line.flip_byte >= 0) {
        relay.push_back("--flip-byte");
        relay.push_back(std::to_string(line.flip_byte));
    }
    relay_ = support::spawn(relay, dir, dir / "relay.txt");
    // The relay's first line names the pty the host opens; pty() hands it to run_flashwire.
    pty_ = line_after(dir / "relay.txt", "pty: ", START_S);
    if (pty_.empty())
        failure_ = "uart-relay named no pty: " + support::read_file(dir / "relay.txt");
}

// The monitor closes first, then QEMU is told to end; the relay would also end by itself once
// QEMU's side of the pty closes.
Board::~Board() {
    if (monitor_fd_ >= 0) close(monitor_fd_);
    end_child(qemu_, 10);
    end_child(relay_, 5);
}

std::string Board::monitor(const std::string& command) {
    // Empty stands for failure; dump_flash checks for it.
    if (monitor_fd_ < 0) return "";
    std::string line = command + "\n";
    // QEMU may have ended (a CPU lock-up ends it): no SIGPIPE for the test.
    if (send(monitor_fd_, line.data(), line.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size()))
        return "";
    return read_to_prompt(monitor_fd_);
}

Bytes Board::dump_flash(const std::string& name) {
    fs::path file = dir_ / name;
    fs::remove(file);
    // memsave writes FLASH_SIZE bytes from address 0; the file was removed first, so a failed save
    // cannot leave an older dump to be read, and a short file gives empty Bytes.
    if (monitor("memsave 0 " + std::to_string(FLASH_SIZE) + " \"" + file.string() + "\"").empty())
        return {};
    Bytes flash = read_bytes(file);
    return flash.size() == FLASH_SIZE ? flash : Bytes{};
}

// target.bin is the relay's --target-log, holding every byte the target sent.
bool Board::target_sent(const std::string& text, double seconds) const {
    return support::wait_for_text(dir_ / "target.bin", text, seconds);
}

std::map<std::string, std::string> Board::finish() {
    if (monitor_fd_ >= 0) {
        std::string quit = "quit\n";
        if (send(monitor_fd_, quit.data(), quit.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(quit.size()))
            support::wait_for(qemu_, 10);
        close(monitor_fd_);
        monitor_fd_ = -1;
    }
    end_child(qemu_, 10);
    // The relay ends by itself once QEMU's side of the pty is gone.
    if (relay_.pid > 0 && support::wait_for_text(dir_ / "relay.txt", "seconds: ", 5))
        support::wait_for(relay_, 5);
    end_child(relay_, 5);

    std::map<std::string, std::string> report;
    std::istringstream lines(support::read_file(dir_ / "relay.txt"));
    std::string text;
    // Lines without ": " are skipped, and a repeated key keeps its last value; "host-baud: 115200"
    // gives key "host-baud" and value "115200", and "pty: PATH" lands in the map as well.
    while (std::getline(lines, text)) {
        size_t colon = text.find(": ");
        if (colon != std::string::npos) report[text.substr(0, colon)] = text.substr(colon + 2);
    }
    return report;
}

HostRun run_flashwire(const Board& board, uint32_t baud, const std::vector<std::string>& options,
                      const fs::path& dir) {
    // The line rate goes to flashwire as /B ahead of the test's options; the pty comes through
    // FLASHWIRE_COM1.
    std::vector<std::string> argv{FLASHWIRE_BIN, "/B" + std::to_string(baud)};
    argv.insert(argv.end(), options.begin(), options.end());
    auto start = Clock::now();
    support::Child host =
        support::spawn(argv, dir, dir / "flashwire.txt",
                       {"FLASHWIRE_COM1=" + board.pty(), "FLASHWIRE_CONNECT_TIMEOUT=30"});
    HostRun run;
    // Whatever wait_for returns after at most 400 s is the exit code the test checks.
    run.exit_code = support::wait_for(host, 400);
    run.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.output = support::read_file(dir / "flashwire.txt");
    return run;
}

} // namespace nrf51
