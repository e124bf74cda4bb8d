#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "support/linux/platform_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// How many bytes the transmitter takes at once before it asks the sender to
// wait. At 1200 bit/s a byte lasts 8.3 ms, so a tick of line time is six
// bytes and the count does not depend on how fast the child runs.
int bytes_taken_at_once(Line& line) {
    int taken = 0;
    while (line.ready_to_send()) {
        line.write('x');
        ++taken;
    }
    return taken;
}

// While the host wakes the target, bytes queued ahead of the line are bytes
// the line must still carry once the target has answered, so the lead is
// short: a byte or two for the first tick, in which a listening target
// answers, then a tick. Once the host has waited for an answer it talks to a
// target that listens, and a longer lead keeps streams going through
// scheduling stalls.
TEST(LineLead, ShortWhileWakingTheTargetLongerOnceItHasBeenWaitedFor) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    Child child = start_link_child([&](SerialLink& link) {
        start_platform_with_com1(pty.name);
        open_link_or_end(link, 1200);
        Line& line = *link.line;
        int first = bytes_taken_at_once(line);
        // Past the first tick the sent bytes have left the line.
        wait_until_tick(tick_count() + 2);
        int waking = bytes_taken_at_once(line);
        // A wait for an answer that times out at once.
        line.wait_receive(tick_time_ns(tick_count()));
        int talking = waking + bytes_taken_at_once(line);
        console_print("first %d waking %d talking %d\n", first, waking, talking);
    });
    ChildEnd end = finish_child(child);
    EXPECT_EQ(end.how(), "exit 0");
    int first = 0;
    int waking = 0;
    int talking = 0;
    ASSERT_EQ(
        std::sscanf(end.output.c_str(), "first %d waking %d talking %d", &first, &waking, &talking),
        3)
        << end.output;
    // An idle line takes a byte however short the lead.
    EXPECT_EQ(first, 1);
    // One tick of line time is 6.6 bytes; three ticks are 19.8.
    EXPECT_GE(waking, 5);
    EXPECT_LE(waking, 7);
    EXPECT_GE(talking, 18);
    EXPECT_LE(talking, 21);
}

} // namespace
