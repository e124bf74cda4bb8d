#include "emulator/emulated_port.h"
#include "link/line.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace {

int64_t clock_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int64_t now_ns() {
    return clock_ns(CLOCK_MONOTONIC);
}
int64_t cpu_ns() {
    return clock_ns(CLOCK_PROCESS_CPUTIME_ID);
}

// /D: the emulated target under the line, as flashwire runs it.
Line& emulated_line() {
    static Line line(
        make_emulated_port(TargetSettings{}, TargetClock{monotonic_ns, sleep_until_ns}));
    return line;
}

void configure(uint32_t rate) {
    Result<> configured = emulated_line().configure(rate);
    ASSERT_TRUE(configured.ok()) << configured.message;
}

void send(uint8_t byte) {
    while (!emulated_line().ready_to_send())
        emulated_line().wait_send();
    emulated_line().write(byte);
}

// The next reply byte with the moment it became ready, or -1 past the deadline.
int receive(int64_t deadline_ns, int64_t& at_ns) {
    while (!emulated_line().has_byte()) {
        if (now_ns() >= deadline_ns) return -1;
        emulated_line().wait_receive(deadline_ns);
    }
    at_ns = now_ns();
    return emulated_line().read();
}

TEST(EmulatedPort, BytesTakeTenBitTimesEachWayAndWaitsSleep) {
    const int64_t byte_ns = 10'000'000'000LL / 9600;
    configure(9600);
    int64_t cpu_start = cpu_ns();
    int64_t start = now_ns();

    for (uint8_t b : std::vector<uint8_t>{'T', 'o', 'v', 'u', 0xFF})
        send(b);
    int64_t at = 0;
    ASSERT_EQ(receive(start + 1'000'000'000, at), 0xA6);
    // Five bytes out, one back.
    EXPECT_GE(at - start, 6 * byte_ns);
    EXPECT_LT(at - start, 6 * byte_ns + 50'000'000);

    int64_t asked = now_ns();
    send(0xA5);
    send(0x00);
    std::vector<int> answer;
    for (int i = 0; i < 5; ++i)
        answer.push_back(receive(asked + 1'000'000'000, at));
    EXPECT_EQ(answer, (std::vector<int>{0xA8, 0x03, 0x01, 0x03, 0xAA}));
    EXPECT_GE(at - asked, 7 * byte_ns);

    // The host cannot run ahead of the wire by more than the line's lead,
    // three ticks once it has waited for an answer.
    int64_t stream = now_ns();
    for (int i = 0; i < 400; ++i)
        send('x');
    EXPECT_GE(now_ns() - stream, 397 * byte_ns - 3 * 10'000'000'000LL / 182);

    int64_t wall = now_ns() - start;
    // A spinning wait would take the whole wall time; a sanitizer build on a
    // busy machine takes a good part of it for the sends alone.
    EXPECT_LT(cpu_ns() - cpu_start, wall / 2) << "the waits must sleep, not spin";
}

TEST(EmulatedPort, WaitWithNothingDueSleepsToTheDeadline) {
    configure(115200);
    int64_t cpu_start = cpu_ns();
    int64_t start = now_ns();
    emulated_line().wait_receive(start + 100'000'000);
    int64_t waited = now_ns() - start;
    EXPECT_GE(waited, 100'000'000);
    EXPECT_LT(waited, 250'000'000);
    EXPECT_FALSE(emulated_line().has_byte());
    EXPECT_LT(cpu_ns() - cpu_start, 10'000'000);
}

} // namespace
