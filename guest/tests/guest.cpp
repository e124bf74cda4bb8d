/*
 * Boots a QEMU guest for one serial driver and drives it through text lines on its console: the
 * constructor packs the initramfs, starts QEMU, joins the device socket and waits for /init's
 * READY line. run() sends "RUN id command", and relay() then moves bytes between the device socket
 * and flashwire-target's pseudo-terminal while it reads console lines, until the matching "END id"
 * line has come and settled. console_buffer is shared by take_line, read_console, take_answer and
 * read_console_line, and lines that belong to no answer pile up in stray_lines. trace() parses
 * QEMU's trace file, which is read after power_off().
 */
#include "guest.h"

#include "support/child_process.h"
#include "support/fd_io.h"
#include "support/files.h"
#include "support/pty.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace guest {

namespace fs = std::filesystem;

namespace {

// Every wait has a bound; QEMU itself runs under timeout(1) as well.
constexpr int QEMU_BOUND_SECONDS = 400;
// Counted from QEMU's start, so the time spent connecting to the device socket also comes out of
// this bound.
constexpr double BOOT_SECONDS = 150;
constexpr double POWER_OFF_SECONDS = 30;
constexpr double TARGET_END_SECONDS = 10;
constexpr double WRITE_SECONDS = 10;

// Retries every 20 ms with a fresh socket each time, because QEMU may not have created the socket
// file yet; a socket whose connect failed is closed, not reused. Gives -1 once the deadline has
// passed.
int connect_unix(const fs::path& path, double bound_seconds) {
    double deadline = realtime_now() + bound_seconds;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (fd >= 0) close(fd);
        if (realtime_now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Writes everything; false when the other side is gone or takes nothing in time.
bool write_all(int fd, const void* data, size_t size) {
    return support::write_all(fd, data, size, WRITE_SECONDS);
}

// Caps each poll at 100 ms so that callers recheck their state, and rounds a shorter remainder up:
// with 0.0304 s left this gives 30 + 1 = 31 ms, and with 0.0004 s left it gives 1 ms rather than a
// 0 ms busy spin.
int poll_ms(double deadline) {
    double left = deadline - realtime_now();
    if (left <= 0) return 0;
    return left > 0.1 ? 100 : static_cast<int>(left * 1000) + 1;
}

// Reaps the process if it has ended by the deadline; kills it otherwise.
int wait_or_kill(support::Child& process, double bound_seconds) {
    // Any negative result of support::wait_for becomes -1, which is the value that power_off
    // reports.
    const int code = support::wait_for(process, bound_seconds);
    return code < 0 ? -1 : code;
}

// The initramfs of the build with what the folder files holds added (if
// not empty); none when the files could not be packed. The kernel unpacks
// archives one after the other, each starting on a multiple of four bytes
// (zeros between them are skipped): the test's files follow the initramfs
// of the build.
std::optional<std::string> initrd_with(const fs::path& files, const fs::path& dir) {
    // An empty folder leaves the build's initramfs untouched, and nothing is written to dir.
    if (files.empty()) return GUEST_INITRD;
    const std::string initrd = (dir / "initrd").string();
    const fs::path archive = dir / "files.cpio";
    // The listing is sorted under the C locale so the archive is reproducible, and -R 0:0 makes
    // root the owner of every file in the guest.
    std::string pack = "cd '" + files.string() +
                       "' && find . | LC_ALL=C sort | '" GUEST_CPIO
                       "' -o -H newc --quiet -R 0:0 > '" +
                       archive.string() + "'";
    if (std::system(pack.c_str()) != 0) return std::nullopt;
    std::string bytes = support::read_file(GUEST_INITRD);
    // Pads with zeros up to the next multiple of four, so that the appended archive starts
    // aligned: 1001 bytes become (1004 / 4) * 4 = 1004.
    bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
    bytes += support::read_file(archive);
    std::ofstream(initrd, std::ios::binary) << bytes;
    return initrd;
}

// QEMU under timeout(1), with the driver's device on the socket in dir.
std::vector<std::string> qemu_command(Driver driver, const fs::path& dir,
                                      const std::string& initrd) {
    // timeout(1) ends QEMU after QEMU_BOUND_SECONDS and sends SIGKILL five seconds later. The
    // console's signal=off keeps control bytes on stdin from turning into signals, and wait=off
    // lets QEMU start before anyone connects to a socket.
    std::vector<std::string> args = {GUEST_TIMEOUT,
                                     "--kill-after=5",
                                     std::to_string(QEMU_BOUND_SECONDS),
                                     GUEST_QEMU,
                                     "-accel",
                                     "tcg",
                                     "-m",
                                     "256",
                                     "-nodefaults",
                                     "-display",
                                     "none",
                                     "-no-reboot",
                                     "-kernel",
                                     GUEST_KERNEL,
                                     "-initrd",
                                     initrd,
                                     "-append",
                                     std::string("console=hvc0 loglevel=1 FWDRIVER=") +
                                         (driver == Driver::ftdi ? "ftdi" : "8250"),
                                     "-device",
                                     "virtio-serial-pci",
                                     "-chardev",
                                     "stdio,id=console,signal=off",
                                     "-device",
                                     "virtconsole,chardev=console",
                                     "-chardev",
                                     "socket,id=device,path=" + (dir / "device.sock").string() +
                                         ",server=on,wait=off",
                                     "-msg",
                                     "timestamp=on",
                                     "-D",
                                     (dir / "trace.log").string()};
    // Only the ftdi guest gets a monitor socket, which monitor() uses for "device_del adapter".
    // The trace patterns enable the events that the tests parse.
    if (driver == Driver::ftdi) {
        args.insert(args.end(),
                    {"-device", "qemu-xhci", "-device",
                     "usb-serial,id=adapter,chardev=device,always-plugged=on", "-trace",
                     "enable=usb_serial_*", "-monitor",
                     "unix:" + (dir / "monitor.sock").string() + ",server=on,wait=off"});
    } else {
        args.insert(args.end(),
                    {"-device", "isa-serial,index=1,chardev=device", "-trace",
                     "enable=serial_write", "-trace", "enable=serial_update_parameters"});
    }

    return args;
}

} // namespace

// CLOCK_REALTIME is used so that relay timestamps can be compared directly with the times in
// QEMU's trace.
double realtime_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string RunResult::text() const {
    std::string all;
    for (const std::string& line : output)
        all += line + "\n";
    return all;
}

Guest::Guest(Driver driver_in, const fs::path& dir_in, const fs::path& files)
    : dir(dir_in), driver(driver_in) {
    // A stale log would give an old run's answers.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::optional<std::string> initrd = initrd_with(files, dir);
    // Each early return leaves is_ready false, so ready() reports the failure and run() does
    // nothing.
    if (!initrd) return;
    double started = realtime_now();
    support::Program program;
    program.argv = qemu_command(driver, dir, *initrd);
    support::Streams streams;
    streams.input_pipe = true;
    streams.output_pipe = true;
    streams.error_file = dir / "qemu.log";
    qemu = support::start(program, streams);
    if (!qemu.running()) return;

    device_socket = connect_unix(dir / "device.sock", 30);
    if (device_socket < 0) return;
    // Non-blocking, so that the drain loop in run() and the recv in from_device return at once
    // when nothing is waiting.
    fcntl(device_socket, F_SETFL, O_NONBLOCK);
    std::string line;
    // Console lines printed before READY are kept for console_log(); the text after "READY " is
    // the guest's device path.
    while (read_console_line(line, started + BOOT_SECONDS)) {
        if (line.rfind("READY ", 0) == 0) {
            device_path = line.substr(6);
            is_ready = true;
            booted_after = realtime_now() - started;
            return;
        }
        stray_lines += line + "\n";
    }
    stray_lines += "no answer from the guest's /init after " +
                   std::to_string(realtime_now() - started) +
                   " s (QEMU's messages: " + (dir / "qemu.log").string() + ")\n";
}

// Gives QEMU up to ten seconds after SIGTERM before wait_or_kill kills it.
Guest::~Guest() {
    if (qemu.running()) {
        kill(qemu.pid, SIGTERM);
        wait_or_kill(qemu, 10);
    }
    if (device_socket >= 0) close(device_socket);
}

// Takes one complete line off the front of console_buffer and drops a trailing CR, so CRLF console
// output compares equal to plain lines.
bool Guest::take_line(std::string& line) {
    size_t end = console_buffer.find('\n');
    if (end == std::string::npos) return false;
    line = console_buffer.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    console_buffer.erase(0, end + 1);
    return true;
}

// Gives true on EINTR or EAGAIN, so callers keep polling; end of file or any other error means
// QEMU's output has closed.
bool Guest::read_console() {
    char chunk[4096];
    ssize_t n = read(qemu.output, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false; // QEMU has ended
    console_buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

bool Guest::read_console_line(std::string& line, double deadline) {
    while (!take_line(line)) {
        if (realtime_now() >= deadline) return false;
        pollfd console{qemu.output, POLLIN, 0};
        // A hang-up also makes poll return a positive count, and read_console then sees end of
        // file and ends the wait.
        if (poll(&console, 1, poll_ms(deadline)) > 0 && !read_console()) return false;
    }
    return true;
}

RunResult Guest::run(const std::string& command, const std::optional<Target>& target,
                     double bound_seconds, const std::function<void(const RunResult&)>& progress) {
    RunResult result;
    // Without a booted guest the result keeps exit_code -1 and empty output.
    if (!is_ready) return result;
    // The id tags this run's OUT and END lines, so late lines from an earlier run are not mistaken
    // for this one's.
    const int id = ++run_count;

    support::Child target_process;
    fs::path target_log = dir / ("target-" + std::to_string(id) + ".log");
    int pty = -1;
    if (target) {
        pty = start_target(*target, target_log, target_process);
        if (pty < 0) {
            result.target_log = support::read_file(target_log);
            return result;
        }
    }

    // What an earlier run left on the line is not this run's.
    uint8_t buffer[4096];
    // Stops when the non-blocking recv finds nothing (-1) or the socket has closed (0).
    while (recv(device_socket, buffer, sizeof buffer, 0) > 0) {
    }

    result.start = realtime_now();
    const std::string request = "RUN " + std::to_string(id) + " " + command + "\n";
    // If the request cannot be written, the result has its start time but still exit_code -1.
    if (!write_all(qemu.input, request.data(), request.size())) return result;
    relay(id, result, pty, result.start + bound_seconds, progress);
    // pty may already be -1 here, because from_target closes it when the target ends.
    if (pty >= 0) close(pty);
    if (target) {
        // The target's exit status is not used; only its log is kept.
        support::wait_for(target_process, TARGET_END_SECONDS);
        result.target_log = support::read_file(target_log);
    }
    return result;
}

int Guest::start_target(const Target& target, const fs::path& log, support::Child& process) {
    std::vector<std::string> argv = {FLASHWIRE_TARGET_BIN};
    argv.insert(argv.end(), target.args.begin(), target.args.end());
    process = support::spawn(argv, dir, log);
    // The pty path is read from the target's log, and an empty path makes the run fail with -1.
    std::string path = support::announced_port(log);
    return path.empty() ? -1 : support::open_raw(path, O_NONBLOCK | O_CLOEXEC);
}

void Guest::relay(int id, RunResult& result, int& pty, double deadline,
                  const std::function<void(const RunResult&)>& progress) {
    // What the guest's device sends goes to the target's pseudo-terminal, and
    // back; the console is read between its turns.
    bool answered = false;
    // Once the END line has come, bytes already in flight get 50 ms more to pass through before
    // the loop stops.
    double settle_until = 0; // after the answer, what is still on its way gets through
    for (;;) {
        // Lines that are already buffered are handled before the next poll, so an END already read
        // is never left waiting.
        if (!answered && take_answer(id, result)) {
            answered = true;
            settle_until = result.end + 0.05;
        }
        double now = realtime_now();
        if (now >= (answered ? settle_until : deadline)) break;
        pollfd fds[3] = {{qemu.output, POLLIN, 0}, {device_socket, POLLIN, 0}, {pty, POLLIN, 0}};
        // With no pty only the first two entries are polled. A timeout or error just loops back so
        // that the deadline is checked again.
        if (poll(fds, pty >= 0 ? 3 : 2, poll_ms(answered ? settle_until : deadline)) <= 0) continue;
        // Closed QEMU output ends the relay, and the result keeps whatever answer it had so far.
        if ((fds[0].revents & (POLLIN | POLLHUP)) && !read_console()) break;
        if (fds[1].revents & POLLIN) from_device(result, pty, progress);
        if (pty >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) from_target(result, pty);
    }
}

// Scans the buffered lines, keeping OUT lines for this id, and returns at END, leaving any later
// lines buffered. Every other line goes to stray_lines.
bool Guest::take_answer(int id, RunResult& result) {
    const std::string out_prefix = "OUT " + std::to_string(id) + " ";
    const std::string end_prefix = "END " + std::to_string(id) + " ";
    std::string line;
    while (take_line(line)) {
        if (line.rfind(out_prefix, 0) == 0) {
            result.output.push_back(line.substr(out_prefix.size()));
        } else if (line.rfind(end_prefix, 0) == 0) {
            result.end = realtime_now();
            // atoi gives 0 when the status text is not a number.
            result.exit_code = std::atoi(line.c_str() + end_prefix.size());
            return true;
        } else {
            stray_lines += line + "\n";
        }
    }
    return false;
}

void Guest::from_device(RunResult& result, int pty,
                        const std::function<void(const RunResult&)>& progress) {
    uint8_t buffer[4096];
    ssize_t n = recv(device_socket, buffer, sizeof buffer, 0);
    double at = realtime_now();
    // After close, device_socket is -1; poll ignores negative descriptors, so later rounds skip
    // it.
    if (n == 0) { // QEMU has ended
        close(device_socket);
        device_socket = -1;
    }
    for (ssize_t i = 0; i < n; ++i)
        result.from_guest.push_back({at, buffer[i]});
    if (n > 0 && pty >= 0) write_all(pty, buffer, static_cast<size_t>(n));
    if (n > 0 && progress) progress(result);
}

void Guest::from_target(RunResult& result, int& pty) {
    uint8_t buffer[4096];
    // EAGAIN leaves the pty open. End of file or any other error, such as EIO once the target has
    // closed its side, closes it.
    ssize_t n = read(pty, buffer, sizeof buffer);
    if (n > 0) {
        double at = realtime_now();
        for (ssize_t i = 0; i < n; ++i)
            result.to_guest.push_back({at, buffer[i]});
        write_all(device_socket, buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
        close(pty); // the target has ended
        pty = -1;
    }
}

bool Guest::monitor(const std::string& command) {
    // Connects afresh for each command, with a five-second bound.
    int fd = connect_unix(dir / "monitor.sock", 5);
    if (fd < 0) return false;
    const std::string text = command + "\n";
    bool sent = write_all(fd, text.data(), text.size());
    // The monitor answers with its prompt once the command is done.
    std::string answer;
    double deadline = realtime_now() + 3;
    // Waits for a prompt after the command's echo, not the prompt printed on connecting. Until the
    // echo arrives, find(command) gives npos and so does the search for "(qemu)".
    while (sent && answer.find("(qemu)", answer.find(command)) == std::string::npos &&
           realtime_now() < deadline) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, poll_ms(deadline)) <= 0) continue;
        char chunk[1024];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        answer.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    // Tells only whether the command was written, not whether QEMU carried it out.
    return sent;
}

int Guest::power_off() {
    if (!qemu.running()) return -1;
    // QUIT goes to /init on the console, and QEMU then gets POWER_OFF_SECONDS to end.
    write_all(qemu.input, "QUIT\n", 5);
    return wait_or_kill(qemu, POWER_OFF_SECONDS);
}

std::vector<TraceEvent> Guest::trace() const {
    std::vector<TraceEvent> events;
    std::ifstream in(dir / "trace.log");
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find('@');
        size_t colon = line.find(':', at);
        if (at == std::string::npos || colon == std::string::npos) continue;
        size_t space = line.find(' ', colon);
        TraceEvent event;
        event.time = std::strtod(line.c_str() + at + 1, nullptr);
        // When the line has no space, the npos count makes substr take the rest of the line as the
        // name.
        event.name = line.substr(colon + 1, space == std::string::npos ? space : space - colon - 1);
        event.args = space == std::string::npos ? "" : line.substr(space + 1);
        events.push_back(event);
    }
    return events;
}

} // namespace guest
