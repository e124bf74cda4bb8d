// The emulated bootloader as the fake line's peer: it hears each host byte
// once it has left the wire and answers with its own timing.
#pragma once

#include "emulator/emulated_target.h"
#include "support/fake_platform.h"

#include <cmath>
#include <vector>

inline void answer_as(EmulatedTarget& target, uint8_t byte) {
    constexpr double TICKS_PER_NS = 18.2 / 1e9;
    const double now = fake::now_ticks();
    const auto now_ns = static_cast<int64_t>(std::llround(now / TICKS_PER_NS));
    std::vector<TargetReply> replies;
    target_receive(target, byte, now_ns, replies);
    for (const TargetReply& r : replies)
        fake::peer_send({r.byte}, static_cast<double>(r.ready_ns - now_ns) * TICKS_PER_NS);
}
