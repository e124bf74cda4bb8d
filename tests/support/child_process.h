// Child processes of the tests and benches: a program or a piece of the test
// itself run in a process of its own, and waits for its end that always have
// a bound (past it the child is killed). A child still running when its
// owner goes (a failed assertion) is killed and reaped.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace support {

class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    bool running() const { return pid > 0; }

    pid_t pid = -1;
    int input = -1;   // the writing end of its standard input, when that is a pipe
    int output = -1;  // the reading end of its standard output, when that is a pipe
    int control = -1; // forked bodies: the pipe that tell_child writes to
    std::string seen; // what has been read from output so far
    int pidfd = -1;   // becomes readable when the child ends (-1: not available)
};

// Where a child's standard streams go.
struct Streams {
    // Standard input: this descriptor, or a pipe written through Child::input,
    // or else the null device.
    int input_fd = -1;
    bool input_pipe = false;
    // Standard output and error into this file (made afresh) ...
    std::filesystem::path output_file;
    // ... or into a pipe read through Child::output; else they stay the parent's.
    bool output_pipe = false;
    // Standard error alone into this file, or left as the parent's, instead of
    // following the output.
    std::filesystem::path error_file;
    bool keep_error = false;
};

// A program to run. Settings of the environment are given as "NAME=value"
// and replace the parent's of the same name.
struct Program {
    std::vector<std::string> argv; // argv[0] is the program's path
    std::filesystem::path dir;     // where it runs; empty: the parent's folder
    std::vector<std::string> environment;
    std::vector<std::string> unset; // names taken out of its environment
    // Runs as this user (and the group of the same number).
    std::optional<uid_t> user;
    // SIGTERM once the parent is gone: a test that dies leaves no simulator behind.
    bool end_with_parent = false;
};

// Starts the program with its streams set up; pid -1 (and a line on standard
// error) when it could not be started: no such program, a folder or file it
// could not open, a user it could not become. The child holds no other
// descriptor of the parent's.
Child start(const Program& program, const Streams& streams);
// The common case: in dir, standard input from the null device, standard
// output and error into output.
Child spawn(const std::vector<std::string>& argv, const std::filesystem::path& dir,
            const std::filesystem::path& output, const std::vector<std::string>& environment = {});

// Runs body in a forked child with its standard output in a pipe (standard
// error stays the parent's) and its standard input from stdin_fd (-1: the null
// device); the child ends with exit(0) after body, unless body ends it first.
// The child can wait for the parent's word (child_wait_for_parent) and holds
// no other descriptor of the parent's, pseudo-terminal masters above all: a
// child holding one would keep the line up when the parent closes it. A
// child that ended first does not take the parent down when it is told.
Child start_child(const std::function<void()>& body, int stdin_fd = -1);
// In the child: blocks until the parent calls tell_child.
void child_wait_for_parent();
void tell_child(Child& child);

// Reads the child's output until it holds text; false when it does not come
// within the bound (milliseconds) or the output ends first.
bool read_until(Child& child, const std::string& text, int timeout_ms = 5000);

struct Ending {
    int status = -1;        // as from waitpid; -1 when the child had to be killed or was none
    bool timed_out = false; // killed at the bound
    rusage usage{};         // what the child used (from wait4)
    double seconds = 0;     // from the call of the wait to the child's end
    std::string output;     // finish: everything the child wrote to its output pipe

    bool exited() const;
    // The exit code; -1 when it was killed at the bound, -2 when a signal
    // ended it or there was no child.
    int exit_code() const;
    // "exit 0", "signal 15" or "killed after time-out".
    std::string how() const;
    double cpu_seconds() const; // user + system
};

// Waits for the child's end; past the bound (seconds) it is sent SIGKILL, or
// first SIGTERM with grace seconds to end before the SIGKILL.
Ending wait(Child& child, double bound_s, double grace_s = 0);
// The exit code after wait (see Ending::exit_code).
int wait_for(Child& child, double bound_s);
// Reads the child's output to its end while waiting for the child, all within
// the bound (milliseconds); kills it past the bound.
Ending finish_child(Child& child, int timeout_ms = 5000, double grace_s = 0);

// Waits until one of the children ends; that child is reaped and its ending
// given with it. Null when none ended by the deadline (seconds from now).
struct Ended {
    Child* child = nullptr;
    Ending ending;
};
Ended wait_any(const std::vector<Child*>& children, double bound_s);

} // namespace support
