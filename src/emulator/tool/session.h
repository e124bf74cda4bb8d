// One session of flashwire-target: the emulated target on its wire model,
// served over the tty until the host is done with it.
#pragma once

#include "base/result.h"
#include "emulator/emulated_target.h"
#include "emulator/tool/peer_tty.h"
#include "emulator/tool/tool_options.h"

#include <cstdint>
#include <vector>

// Where the host's line stood idle. A turn is a pause while the host had a
// reply of ours to act on (its turnaround after an acknowledgement, say); a
// starve is a pause while it had nothing to wait for. Late replies are ours:
// handed over after the line model said they had arrived.
struct Pauses {
    std::vector<int64_t> ns;

    void add(int64_t pause_ns) { ns.push_back(pause_ns); }
};

struct Timing {
    int64_t first_host_byte_ns = -1; // CLOCK_MONOTONIC
    Pauses turn;
    Pauses starve;
    Pauses late;
};

struct Session {
    ToolOptions options;
    EmulatedTarget target;
    Wire wire;
    PeerTty tty;
    int64_t start_ns = 0;
    // What crossed the line, for the closing log line.
    uint64_t host_bytes = 0;
    uint64_t target_bytes = 0; // the target's own, echoes not included
    uint64_t echo_bytes = 0;
    Timing timing;
};

enum class Ending { closing_sequence, host_closed, signal, line_lost };

// CLOCK_MONOTONIC in nanoseconds.
int64_t now_ns();

// SIGINT, SIGTERM and SIGHUP end the session as it should end; the signal
// that came (0 while none has).
void install_stop_handlers();
int stop_signal_received();

// Powers the target up with the options' settings and flash image, on a wire
// at the options' rate.
Result<> set_up_target(Session& session);
// Serves the host until the session ends; fails only on an error of the tty
// that the session cannot go on after.
ResultWith<Ending> serve(Session& session);
