// Runs a piece of the real platform layer in a forked child, since it opens
// a device once per process and ends with process_exit. The parent reads
// the child's stdout and steps it along through a control pipe.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

struct Child {
    pid_t pid = -1;
    int output = -1;
    int control = -1;
    std::string seen;
};

// stdin_fd: the child's stdin, or the null device when -1.
Child start_child(const std::function<void()>& body, int stdin_fd = -1);
// In the child: blocks until the parent calls tell_child.
void child_wait_for_parent();
void tell_child(Child& child);
// Reads the child's output until it holds text; false when it does not come.
bool read_until(Child& child, const std::string& text, int timeout_ms = 5000);

struct ChildEnd {
    int status = -1; // as from waitpid; -1 when the child had to be killed
    std::string output;
    double seconds = 0; // from finish_child's call to the child's end
};
// Reads the rest of the output and reaps the child; kills it on time-out.
ChildEnd finish_child(Child& child, int timeout_ms = 5000);
