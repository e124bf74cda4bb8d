// Pieces shared by the tests of the real platform layer.
#pragma once

#include "link/serial_link.h"
#include "support/child_process.h"
#include "support/pty.h"

#include <cstdint>
#include <functional>
#include <string>

// The tests' child processes: pieces of the platform layer run in a process
// of their own, since it opens a device once per process and ends the process.
using ChildEnd = support::Ending;
using support::Child;
using support::child_wait_for_parent;
using support::finish_child;
using support::read_until;
using support::start_child;
using support::tell_child;

constexpr double TICK_SECONDS = 1 / 18.2;

// A pseudo-terminal pair with a terminal's settings; the test plays the
// target on the master side, which never blocks.
struct Pty : support::PtyPair {
    Pty() : support::PtyPair({.nonblocking_master = true}) {}
};

// For child bodies: the platform's start, with COM1 on the given device.
void start_platform_with_com1(const std::string& device);

// A child whose body works on a link as the run's stages do: a device that is
// lost ends it as flashwire ends (the line shown on a fresh line, exit code
// 1); when the body returns, the line closes, its settings put back, and the
// child ends with exit code 0.
Child start_link_child(const std::function<void(SerialLink&)>& body, int stdin_fd = -1);
// In such a body: opens the link as the run opens it, on the port that COM n
// names, at the line rate the link makes of baud_rate. A port that cannot be
// opened or set ends the child as flashwire ends.
void open_link_or_end(SerialLink& link, uint32_t baud_rate, int com_number = 1);
