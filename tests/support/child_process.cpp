/*
 * Starts and supervises the child processes of the tests. start forks and execs a Program with its
 * streams wired up, and start_child forks to run a function of the test. A start child reports a
 * failed exec through a close-on-exec pipe, so start learns at once whether the program began.
 * Each Child gets a pidfd where the kernel gives one. The waits poll that pidfd, the output pipe
 * and a deadline, sending SIGTERM and then SIGKILL past the bound; the destructor kills and reaps
 * any child still running.
 */
#include "support/child_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

// The descriptor number at which a forked body finds the reading end of its control pipe;
// child_wait_for_parent reads from this same number.
constexpr int CHILD_CONTROL_FD = 3;

int remaining_ms(Clock::time_point deadline) {
    // Rounded up so a wait never ends just short of the deadline: 0.2 ms left gives 1, not 0. A
    // deadline already passed gives 0, which makes poll return at once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Clock::time_point after(double seconds) {
    // Fractional seconds are turned into the clock's own units, so 0.25 means 250 ms from now.
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    // Setting -1 makes a second call on the same handle do nothing, which the destructor relies on
    // after the waits have closed some handles.
    fd = -1;
}

// The parent's environment with the settings put in (replacing those of the
// same name) and the unset names left out.
std::vector<std::string> environment_of(const Program& program) {
    // The name is the text before the first '='; a setting without '=' is its own name.
    auto name_of = [](std::string_view setting) { return setting.substr(0, setting.find('=')); };
    auto dropped = [&](std::string_view setting) {
        for (const std::string& name : program.unset)
            if (name_of(setting) == name) return true;
        // Dropping the parent's entry for any name the program sets keeps each name once, because
        // the program's settings are appended afterwards: parent HOME=/a and program HOME=/b leave
        // only HOME=/b.
        for (const std::string& own : program.environment)
            if (name_of(setting) == name_of(own)) return true;
        return false;
    };
    std::vector<std::string> settings;
    for (char** e = environ; *e != nullptr; ++e)
        if (!dropped(*e)) settings.emplace_back(*e);
    settings.insert(settings.end(), program.environment.begin(), program.environment.end());
    return settings;
}

// The pointers point into texts, which must outlive the result and must not be resized meanwhile.
// The trailing null ends the list, as execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Pipes of the parent are made close-on-exec; the child's ends are put in
// place with dup2, which clears that.
struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void close_both() {
        close_fd(read);
        close_fd(write);
    }
};

// Only async-signal-safe calls between fork and exec: the parent may have
// threads, and one of them may hold a lock of the allocator.

// The child's end when it cannot become the program: the reason goes to the
// parent through the report pipe, which closes by itself once exec succeeds.
[[noreturn]] void fail(int report) {
    // Saved first, because the write below may change errno.
    int error = errno;
    // Either way the child exits with 127; the parent tells a failed exec by the bytes on the
    // report pipe, not by that code.
    if (write(report, &error, sizeof error) < 0) _exit(127);
    _exit(127);
}

// The child's side of start: its streams, folder and user, then the program.
[[noreturn]] void become(const Program& program, const Streams& streams, const Pipe& input,
                         const Pipe& output, char* const* argv, char* const* envp, pid_t parent,
                         int report) {
    if (program.end_with_parent) {
        // The signal comes when the parent dies. The getppid check covers a parent that died
        // before prctl took effect, since then no signal will come.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
    }
    // The input pipe comes first when one was opened, then the given descriptor, then the null
    // device.
    int in = input.read >= 0         ? input.read
             : streams.input_fd >= 0 ? streams.input_fd
                                     : open("/dev/null", O_RDONLY);
    if (in < 0) fail(report);
    // -1: the stream stays the parent's.
    int out = streams.output_pipe ? output.write : -1;
    if (!streams.output_file.empty()) {
        out = open(streams.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) fail(report);
    }
    // keep_error gives -1, so standard error stays the parent's; otherwise it follows out, which
    // is itself -1 when the output stays the parent's.
    int error = streams.keep_error ? -1 : out;
    if (!streams.error_file.empty()) {
        error = open(streams.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (error < 0) fail(report);
    }
    // dup2 clears close-on-exec on the new descriptor, so pipe ends opened with O_CLOEXEC survive
    // the exec as 0, 1 and 2.
    dup2(in, STDIN_FILENO);
    if (out >= 0) dup2(out, STDOUT_FILENO);
    if (error >= 0) dup2(error, STDERR_FILENO);
    // Nothing of the parent's but the report pipe, which exec closes.
    if (dup2(report, 3) != 3) fail(report);
    report = 3;
    close_range(4, ~0U, 0);
    // dup2 cleared the flag, so it is set again: a successful exec must close the report pipe for
    // the parent's read to see end of file.
    fcntl(report, F_SETFD, FD_CLOEXEC);
    if (!program.dir.empty() && chdir(program.dir.c_str()) != 0) fail(report);
    // The group is changed first, because after setuid to another user the process may no longer
    // change its group.
    if (program.user && (setgid(*program.user) != 0 || setuid(*program.user) != 0)) fail(report);
    // execve does no PATH search, so argv[0] must be a path to the program.
    execve(argv[0], argv, envp);
    fail(report);
}

// Waits for the report of a child of start: -1 once its exec has succeeded,
// else the reason it could not (errno), and then the child is reaped.
int exec_error(Child& child, Pipe& report) {
    // The parent's copy of the writing end must go, or the read would never see end of file after
    // a successful exec.
    close_fd(report.write);
    int error = -1;
    ssize_t n;
    while ((n = read(report.read, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close_fd(report.read);
    // End of file (n == 0) means the exec succeeded and the child keeps running. A full int means
    // it failed: that child exits with 127, so it is reaped here and its pid cleared so no later
    // wait or destructor touches it.
    if (n != sizeof error) return -1;
    while (waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    return error;
}

// A descriptor that becomes readable when the child ends, so that a wait
// wakes at once (made through the system call: the C library's declaration
// of it is not usable from C++ here).
void watch(Child& child) {
    // Where pidfd_open fails, pidfd stays -1 and the waits fall back to looking every millisecond.
    child.pidfd = child.pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)) : -1;
    if (child.pidfd >= 0) fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
}

// Reaps the child if it has ended; false while it runs.
bool reap(Child& child, Ending& ending, bool block) {
    int status = 0;
    pid_t got;
    // wait4 also fills ending.usage with what the child used.
    while ((got = wait4(child.pid, &status, block ? 0 : WNOHANG, &ending.usage)) < 0 &&
           errno == EINTR) {
    }
    // Only WNOHANG can give 0, meaning the child is still running.
    if (got == 0) return false;
    // Any other result, such as an error, leaves status -1.
    ending.status = got == child.pid ? status : -1;
    child.pid = -1;
    close_fd(child.pidfd);
    return true;
}

// Waits for the child's end up to the deadline, polling its output too when
// that is asked (the output is appended to seen). False past the deadline.
bool wait_until(Child& child, Ending& ending, Clock::time_point deadline, bool read_output) {
    // It returns true only once the child is reaped and, when output is read, the pipe has reached
    // end of file.
    while (child.pid > 0 || (read_output && child.output >= 0)) {
        pollfd fds[2];
        nfds_t count = 0;
        // The output goes in first so that fds[0] is the output in the check below.
        if (read_output && child.output >= 0) fds[count++] = {child.output, POLLIN, 0};
        if (child.pid > 0 && child.pidfd >= 0) fds[count++] = {child.pidfd, POLLIN, 0};
        int timeout = remaining_ms(deadline);
        // Without a pidfd the child's end is looked for every millisecond.
        if (child.pid > 0 && child.pidfd < 0) timeout = std::min(timeout, 1);
        if (count > 0) {
            // An interrupted poll just goes on to the checks below.
            if (poll(fds, count, timeout) < 0 && errno != EINTR) return false;
        } else {
            // With nothing to poll (no pidfd and no output to read), it sleeps at most 1 ms and
            // then tries to reap.
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        }
        if (read_output && child.output >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[4096];
            ssize_t n = read(child.output, buffer, sizeof buffer);
            if (n > 0)
                child.seen.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                close_fd(child.output);
        }
        // continue goes back to the loop condition, so a child reaped with its output already
        // closed returns true even when the deadline has passed.
        if (child.pid > 0 && reap(child, ending, false)) continue;
        // Checked after the reap, so a child that ended right at the deadline still counts as
        // ended.
        if (Clock::now() >= deadline) return false;
    }
    return true;
}

Ending wait_with_bound(Child& child, double bound_s, double grace_s, bool read_output) {
    const auto start = Clock::now();
    Ending ending;
    // With no child and nothing to read, this is the default Ending: status -1, not timed out, 0
    // seconds.
    if (child.pid <= 0 && !(read_output && child.output >= 0)) return ending;
    auto deadline = after(bound_s);
    // False with the child already reaped means only the output stayed open past the deadline,
    // which does not count as a time-out.
    if (!wait_until(child, ending, deadline, read_output) && child.pid > 0) {
        ending.timed_out = true;
        if (grace_s > 0) {
            kill(child.pid, SIGTERM);
            // The output is still read during the grace time.
            wait_until(child, ending, after(grace_s), read_output);
        }
        if (child.pid > 0) {
            kill(child.pid, SIGKILL);
            reap(child, ending, true);
            // Forced to -1 after SIGKILL so that how() reports "killed after time-out" rather than
            // signal 9.
            ending.status = -1;
        }
    }
    ending.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ending;
}

} // namespace

// The moved-from object is left with -1 handles, so its destructor does nothing.
Child::Child(Child&& other) noexcept
    : pid(std::exchange(other.pid, -1)), input(std::exchange(other.input, -1)),
      output(std::exchange(other.output, -1)), control(std::exchange(other.control, -1)),
      seen(std::move(other.seen)), pidfd(std::exchange(other.pidfd, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    // Swapping hands this object's old process and descriptors to other, whose destructor then
    // kills and closes them.
    std::swap(pid, other.pid);
    std::swap(input, other.input);
    std::swap(output, other.output);
    std::swap(control, other.control);
    std::swap(seen, other.seen);
    std::swap(pidfd, other.pidfd);
    return *this;
}

Child::~Child() {
    if (pid > 0) {
        // SIGKILL and then a blocking wait, so no zombie is left behind.
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (int* fd : {&input, &output, &control, &pidfd})
        close_fd(*fd);
}

Child start(const Program& program, const Streams& streams) {
    Child child;
    // An empty argv gives pid -1 with no message.
    if (program.argv.empty()) return child;
    // Copies are taken because pointers needs writable strings that stay alive across the fork.
    std::vector<std::string> args = program.argv;
    std::vector<std::string> settings = environment_of(program);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(settings);
    Pipe input;
    Pipe output;
    Pipe report;
    if ((streams.input_pipe && !input.open()) || (streams.output_pipe && !output.open()) ||
        !report.open()) {
        std::fprintf(stderr, "cannot start %s: no pipe: %s\n", args[0].c_str(),
                     std::strerror(errno));
        for (Pipe* pipe : {&input, &output, &report})
            pipe->close_both();
        return child;
    }
    const pid_t parent = getpid();
    // fork copies the stdio buffers; flushing first leaves nothing pending in either copy.
    std::fflush(nullptr);
    child.pid = fork();
    if (child.pid == 0)
        become(program, streams, input, output, argv.data(), envp.data(), parent, report.write);
    // error >= 0 means failure, either fork's errno or the child's report; -1 means the program is
    // running. A failed fork leaves pid -1.
    const int error = child.pid < 0 ? errno : exec_error(child, report);
    report.close_both();
    if (error >= 0)
        std::fprintf(stderr, "cannot start %s: %s\n", args[0].c_str(), std::strerror(error));
    watch(child);
    // The parent drops its copies of the child's ends; holding the write end would keep the output
    // from ever reaching end of file.
    close_fd(input.read);
    close_fd(output.write);
    child.input = input.write;
    child.output = output.read;
    return child;
}

Child spawn(const std::vector<std::string>& argv, const std::filesystem::path& dir,
            const std::filesystem::path& output, const std::vector<std::string>& environment) {
    Program program;
    program.argv = argv;
    program.dir = dir;
    program.environment = environment;
    Streams streams;
    // No input is set, so the child reads the null device; keep_error is false, so standard error
    // follows the output into this file.
    streams.output_file = std::filesystem::absolute(output);
    return start(program, streams);
}

Child start_child(const std::function<void()>& body, int stdin_fd) {
    Child child;
    Pipe output;
    Pipe control;
    if (!output.open() || !control.open()) {
        output.close_both();
        control.close_both();
        return child;
    }
    std::fflush(nullptr);
    // A child that has already ended must not take the test down with it
    // when the parent writes to its control pipe.
    signal(SIGPIPE, SIG_IGN);
    child.pid = fork();
    if (child.pid == 0) {
        // The child gets the default action back for its body.
        signal(SIGPIPE, SIG_DFL);
        int input = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
        dup2(input, STDIN_FILENO);
        dup2(output.write, STDOUT_FILENO);
        dup2(control.read, CHILD_CONTROL_FD);
        // After this the child holds only descriptors 0 to 3.
        close_range(CHILD_CONTROL_FD + 1, ~0U, 0);
        rlimit no_core{0, 0};
        // A core size limit of 0 means a body that crashes leaves no core file.
        setrlimit(RLIMIT_CORE, &no_core);
        body();
        // std::exit flushes stdio, so what body printed reaches the pipe.
        std::exit(0);
    }
    watch(child);
    close_fd(output.write);
    close_fd(control.read);
    child.output = output.read;
    child.control = control.write;
    return child;
}

void child_wait_for_parent() {
    char byte;
    // Returns on a byte, on end of file when the parent has closed the control pipe, or on a read
    // error.
    while (read(CHILD_CONTROL_FD, &byte, 1) < 0 && errno == EINTR) {
    }
}

void tell_child(Child& child) {
    char byte = 'g';
    // SIGPIPE is ignored since start_child, so writing to a child that has ended gives this
    // message instead of ending the test.
    if (write(child.control, &byte, 1) != 1) std::perror("tell_child");
}

bool read_until(Child& child, const std::string& text, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Text already in seen counts, so a match from an earlier read returns at once; seen is never
    // trimmed.
    while (child.seen.find(text) == std::string::npos) {
        pollfd ready{child.output, POLLIN, 0};
        // poll returns 0 when the time runs out.
        if (child.output < 0 || poll(&ready, 1, remaining_ms(deadline)) <= 0) return false;
        char buffer[4096];
        ssize_t n = read(child.output, buffer, sizeof buffer);
        // 0 is end of file: the child closed its output.
        if (n <= 0) return false;
        child.seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

bool Ending::exited() const {
    // -1 is not a real wait status here, so it is ruled out before WIFEXITED.
    return status != -1 && WIFEXITED(status);
}

int Ending::exit_code() const {
    // timed_out comes first, even when the child exited by itself after SIGTERM during the grace
    // time.
    if (timed_out) return -1;
    return exited() ? WEXITSTATUS(status) : -2;
}

std::string Ending::how() const {
    if (status == -1) return "killed after time-out";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

double Ending::cpu_seconds() const {
    // Seconds and microseconds are summed separately; a microsecond sum over a million still comes
    // out right through the scaling.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

Ending wait(Child& child, double bound_s, double grace_s) {
    return wait_with_bound(child, bound_s, grace_s, false);
}

int wait_for(Child& child, double bound_s) {
    return wait(child, bound_s).exit_code();
}

Ending finish_child(Child& child, int timeout_ms, double grace_s) {
    // Milliseconds to seconds: 5000 becomes 5.0.
    Ending ending = wait_with_bound(child, timeout_ms / 1000.0, grace_s, true);
    // A copy is taken; seen stays in the child.
    ending.output = child.seen;
    close_fd(child.output);
    close_fd(child.control);
    return ending;
}

Ended wait_any(const std::vector<Child*>& children, double bound_s) {
    const auto deadline = after(bound_s);
    for (;;) {
        std::vector<pollfd> fds;
        bool without_pidfd = false;
        for (Child* child : children) {
            if (child->pid <= 0) continue;
            Ended ended{child, {}};
            // Running children are checked in vector order, and the first found ended is returned,
            // whether or not it has a pidfd.
            if (reap(*child, ended.ending, false)) return ended;
            if (child->pidfd >= 0)
                fds.push_back({child->pidfd, POLLIN, 0});
            else
                without_pidfd = true;
        }
        const int left = remaining_ms(deadline);
        // An empty Ended, with a null child, when the deadline has passed or no child is running.
        if (left == 0 || (fds.empty() && !without_pidfd)) return {};
        const int timeout = without_pidfd ? std::min(left, 1) : left;
        if (fds.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        else
            poll(fds.data(), fds.size(), timeout);
    }
}

} // namespace support
