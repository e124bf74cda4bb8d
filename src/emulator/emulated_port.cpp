/*
 * Wraps the emulated target as a Port: each written byte reaches the target at the time the wire
 * model gives, and its replies wait on the wire until the clock passes their arrival, when read
 * takes them. The target powers up at the first configure, where the power-up hook runs, and close
 * shows its last state to the close hook once.
 */
#include "emulator/emulated_port.h"

#include <algorithm>

namespace {

class EmulatedPort final : public Port {
  public:
    EmulatedPort(const TargetSettings& settings_in, TargetClock clock_in,
                 EmulatedPortHooks hooks_in)
        : settings(settings_in), clock(clock_in), hooks(std::move(hooks_in)) {}

    const std::string& name() const override { return port_name; }

    // Later calls only change the byte time and drop replies already arrived; bytes still in
    // flight keep the times they were given.
    uint32_t configure(uint32_t line_rate) override {
        if (!powered) {
            target_reset(target, settings);
            if (hooks.on_power_up) hooks.on_power_up(target);
            powered = true;
        }
        wire_set_rate(wire, line_rate);
        wire_discard_arrived(wire, clock.now_ns());
        return line_rate;
    }

    // All bytes are stamped with one now and spaced a byte time apart: at byte_ns 100 on an idle
    // wire, three bytes arrive at now+100, +200 and +300.
    long write(const uint8_t* bytes, size_t count) override {
        int64_t now = clock.now_ns();
        for (size_t i = 0; i < count; ++i) {
            int64_t arrived = wire_host_byte(wire, now);
            replies.clear();
            target_receive(target, bytes[i], arrived, replies);
            target.log.clear();
            wire_target_replies(wire, replies);
        }
        return static_cast<long>(count);
    }

    long read(uint8_t* buffer, size_t size) override {
        int64_t now = clock.now_ns();
        size_t n = 0;
        while (n < size && wire_host_has_byte(wire, now))
            buffer[n++] = wire_take(wire);
        return static_cast<long>(n);
    }

    PortWait wait_readable(int64_t deadline_ns) override {
        int64_t next = wire_next_arrival(wire);
        clock.sleep_until_ns(next >= 0 && next < deadline_ns ? next : deadline_ns);
        return clock.now_ns() >= deadline_ns ? PortWait::deadline : PortWait::ready;
    }

    PortWait wait_writable(int64_t) override { return PortWait::ready; }

    // Bytes still on the host's wire, rounded up: 250 ns ahead at byte_ns 100 counts as 3.
    long queued_output() override {
        int64_t ahead = wire.host_wire_free_ns - clock.now_ns();
        return ahead > 0 ? static_cast<long>((ahead + wire.byte_ns - 1) / wire.byte_ns) : 0;
    }

    void discard_output() override {}
    bool set_modem_lines(bool, bool) override { return false; }

    void close(bool) override {
        if (hooks.on_close && powered) hooks.on_close(target);
        hooks.on_close = nullptr;
    }

    std::string failure() const override { return {}; }

  private:
    TargetSettings settings;
    TargetClock clock;
    EmulatedPortHooks hooks;
    std::string port_name = "the emulated target";
    bool powered = false;
    EmulatedTarget target;
    Wire wire;
    std::vector<TargetReply> replies;
};

} // namespace

std::unique_ptr<Port> make_emulated_port(const TargetSettings& settings, TargetClock clock,
                                         EmulatedPortHooks hooks) {
    return std::make_unique<EmulatedPort>(settings, clock, std::move(hooks));
}
