/*
 * Forks a child to run a test body, with stdin chosen by the caller, stdout sent into a pipe and a
 * control pipe on descriptor 3. The parent gathers output into Child::seen with poll and read
 * under deadlines. It steps the child with tell_child, which releases a child blocked in
 * child_wait_for_parent. Each child ends with one finish_child, which drains the output, reaps or
 * kills the child and closes both of the parent's pipe ends.
 */
#include "child_process.h"

#include "platform/process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int CHILD_CONTROL_FD = 3;

using Clock = std::chrono::steady_clock;

// Clamps a passed deadline to 0, since a negative timeout would make poll wait forever.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Gives false at end of output or time-out.
bool read_some(Child& child, Clock::time_point deadline) {
    pollfd output{child.output, POLLIN, 0};
    if (poll(&output, 1, remaining_ms(deadline)) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(child.output, buffer, sizeof buffer);
    if (n <= 0) return false;
    child.seen.append(buffer, static_cast<size_t>(n));
    return true;
}

} // namespace

Child start_child(const std::function<void()>& body, int stdin_fd) {
    int output[2];
    int control[2];
    if (pipe(output) != 0 || pipe(control) != 0) return {};
    // Flushed before fork so that buffered output is not written twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    // A child that has already ended must not take the test down with it
    // when the parent writes to its control pipe.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        int input = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
        dup2(input, STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        dup2(control[0], CHILD_CONTROL_FD);
        // Nothing else of the parent's, pty master sides above all: the
        // child holding one would keep the line up when the parent closes it.
        close_range(CHILD_CONTROL_FD + 1, ~0U, 0);
        // Leaves no core files behind from bodies ended by signals such as SIGQUIT.
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        body();
        process_exit(0);
    }
    close(output[1]);
    close(control[0]);
    return Child{pid, output[0], control[1], {}};
}

void child_wait_for_parent() {
    char byte;
    // Reads that fail, such as on EINTR, are retried; a byte, or end of file once the parent's
    // write end is gone, lets the child go on.
    while (read(CHILD_CONTROL_FD, &byte, 1) < 0) {
    }
}

void tell_child(Child& child) {
    char byte = 'g';
    if (write(child.control, &byte, 1) != 1) std::perror("tell_child");
}

bool read_until(Child& child, const std::string& text, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // seen is never trimmed, so text that an earlier call already read satisfies a later call at
    // once.
    while (child.seen.find(text) == std::string::npos) {
        if (!read_some(child, deadline)) return false;
    }
    return true;
}

ChildEnd finish_child(Child& child, int timeout_ms) {
    auto start = Clock::now();
    auto deadline = start + std::chrono::milliseconds(timeout_ms);
    while (read_some(child, deadline)) {
    }
    ChildEnd end;
    int status = 0;
    // Output is read first, to end of file or the deadline. The child is then polled every
    // millisecond, and one still running at the deadline is killed and reaped, with status set to
    // -1.
    while (waitpid(child.pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            status = -1;
            break;
        }
        usleep(1000);
    }
    end.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    end.status = status;
    end.output = child.seen;
    close(child.output);
    close(child.control);
    return end;
}
