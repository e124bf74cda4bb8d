// The emulated target behind the port interface: how /D plugs in. The wire
// model only says when the host's bytes arrive and when the target's replies
// leave; the host's pacing is the line's, as on every other port. The clock
// is handed in, so that tests can run the target in virtual time.
#pragma once

#include "emulator/emulated_target.h"
#include "port/port.h"

#include <functional>
#include <memory>

struct TargetClock {
    int64_t (*now_ns)();
    // May return early (a signal); never much later than asked.
    void (*sleep_until_ns)(int64_t deadline_ns);
};

struct EmulatedPortHooks {
    // Called once the target has powered up (its flash erased), so that an
    // image can be put into its flash first.
    std::function<void(EmulatedTarget&)> on_power_up;
    // Sees the target as the session left it (its flash, for a dump).
    std::function<void(const EmulatedTarget&)> on_close;
};

std::unique_ptr<Port> make_emulated_port(const TargetSettings& settings, TargetClock clock,
                                         EmulatedPortHooks hooks = {});
