/*
 * Tests the platform console and clock by running platform code in forked children. The console
 * tests cover keys from a stdin that is no terminal and single keys without echo on a
 * pseudo-terminal. They also check that the terminal and COM1 line settings come back after a
 * normal end, a lost serial device and each of four signals. The clock test checks that
 * wait_until_tick wakes near its tick while using little CPU time.
 */
#include "line_view.h"
#include "platform/platform.h"
#include "platform_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace {

TEST(Console, StdinThatIsNoTerminalGivesReadableBytesAsKeysAndNeverWaitsAtItsEnd) {
    struct Case {
        const char* name;
        const char* first_input; // written before the child starts
        const char* later_input; // written after its first key test, or nullptr
        const char* expected;
    };
    const Case cases[] = {
        {"null device", nullptr, nullptr, "pressed 0\nkeys -1 -1, pressed 0\n"},
        {"pipe with a byte, closed", "k", nullptr, "pressed 1\nkeys 107 -1, pressed 0\n"},
        {"pipe, byte comes later", "", "z", "pressed 0\nkeys 122 -1, pressed 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int input[2] = {-1, -1};
        // A null first input leaves both pipe ends at -1, so start_child gives the child the null
        // device.
        if (c.first_input != nullptr) {
            ASSERT_EQ(pipe(input), 0);
            ASSERT_EQ(write(input[1], c.first_input, strlen(c.first_input)),
                      static_cast<ssize_t>(strlen(c.first_input)));
            if (c.later_input == nullptr) close(input[1]);
        }
        Child child = start_child(
            [] {
                platform_start();
                console_print("pressed %d\n", console_key_pressed());
                child_wait_for_parent();
                int first = console_read_key();
                int second = console_read_key();
                console_print("keys %d %d, pressed %d\n", first, second, console_key_pressed());
            },
            input[0]);
        if (input[0] >= 0) close(input[0]);
        ASSERT_TRUE(read_until(child, "pressed"));
        if (c.later_input != nullptr) {
            // The whole first line must arrive before the byte is written, so the child's first
            // key test still sees no key and prints 0.
            ASSERT_TRUE(read_until(child, "\n"));
            ASSERT_EQ(write(input[1], c.later_input, 1), 1);
            // Closing the write end lets the child's second read report end of input as -1.
            close(input[1]);
        }
        tell_child(child);
        ChildEnd end = finish_child(child);
        EXPECT_EQ(how_it_ended(end), "exit 0");
        EXPECT_LT(end.seconds, 3.0);
        EXPECT_EQ(end.output, c.expected);
    }
}

TEST(Console, ATerminalGivesSingleKeysWithoutEchoAndCtrlCStillSignals) {
    Pty terminal;
    ASSERT_GE(terminal.master, 0);
    LineView before = read_line_view(terminal.master);
    ASSERT_TRUE(before.lflag & ICANON);
    ASSERT_TRUE(before.lflag & ECHO);
    Child child = start_child(
        [] {
            platform_start();
            console_print("ready\n");
            child_wait_for_parent();
            // The child checks tick by tick, for up to 36 ticks, for the key the parent writes.
            int32_t give_up = tick_count() + 36;
            while (!console_key_pressed() && tick_count() < give_up)
                wait_until_tick(tick_count() + 1);
            console_print("key %d\n", console_read_key());
        },
        terminal.slave);
    ASSERT_TRUE(read_until(child, "ready\n"));
    LineView during = read_line_view(terminal.master);
    EXPECT_EQ(during.lflag & (ICANON | ECHO), 0u);
    EXPECT_TRUE(during.lflag & ISIG);
    // No line end: a key counts on its own.
    ASSERT_EQ(write(terminal.master, "x", 1), 1);
    tell_child(child);
    ChildEnd end = finish_child(child);
    EXPECT_EQ(how_it_ended(end), "exit 0");
    EXPECT_EQ(end.output, "ready\nkey 120\n");
    char echoed;
    // With echo off, the master has nothing left to read.
    EXPECT_EQ(read(terminal.master, &echoed, 1), -1) << "echoed " << echoed;
    EXPECT_EQ(read_line_view(terminal.master), before);
}

TEST(Console, TerminalAndDeviceSettingsComeBackOnEveryWayOut) {
    struct Case {
        const char* name;
        int signal_number; // 0: no signal
        bool lose_device;
        const char* ending;
    };
    // Each signal here is expected to end the child by that same signal, yet both the terminal and
    // line settings must still match those taken before.
    const Case cases[] = {
        {"normal end", 0, false, "exit 0"},    {"lost device", 0, true, "exit 1"},
        {"SIGINT", SIGINT, false, "signal 2"}, {"SIGTERM", SIGTERM, false, "signal 15"},
        {"SIGHUP", SIGHUP, false, "signal 1"}, {"SIGQUIT", SIGQUIT, false, "signal 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty terminal;
        Pty line;
        ASSERT_GE(terminal.master, 0);
        ASSERT_GE(line.master, 0);
        LineView terminal_before = read_line_view(terminal.master);
        LineView line_before = read_line_view(line.master);
        Child child = start_child(
            [&] {
                start_platform_with_com1(line.name);
                // 2400 is the rate the parent then reads back from the line, showing the line was
                // set before it is checked for restoring.
                uart_configure(COM1_BASE, 2400);
                console_print("ready\n");
                child_wait_for_parent();
                receive_on_com1(20);
            },
            terminal.slave);
        ASSERT_TRUE(read_until(child, "ready\n"));
        ASSERT_EQ(read_line_view(line.master).ospeed, 2400u);
        ASSERT_EQ(read_line_view(terminal.master).lflag & ICANON, 0u);
        // Signals are sent while the child is still blocked waiting for the parent, before
        // tell_child releases it.
        if (c.signal_number != 0) kill(child.pid, c.signal_number);
        // Once the master is closed, the line's settings cannot be read afterwards, so that
        // comparison is skipped in this case.
        if (c.lose_device) line.close_master();
        tell_child(child);
        ChildEnd end = finish_child(child);
        EXPECT_EQ(how_it_ended(end), c.ending) << end.output;
        EXPECT_EQ(read_line_view(terminal.master), terminal_before);
        if (!c.lose_device) {
            EXPECT_EQ(read_line_view(line.master), line_before);
        }
    }
}

TEST(Clock, WaitUntilTickWakesOnTheTickWithoutSpinning) {
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    int32_t target = tick_count() + 9;
    wait_until_tick(target);
    int32_t woke = tick_count();
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    EXPECT_GE(woke, target);
    // The wake may come up to 4 ticks after the target, never before it.
    EXPECT_LE(woke, target + 4);
    long cpu_us = (after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec -
                   before.ru_stime.tv_sec) *
                      1'000'000L +
                  after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec -
                  before.ru_stime.tv_usec;
    // User plus system time, computed as whole-second differences times a million plus microsecond
    // differences, must stay under 5 ms across the 9-tick wait, which a loop that kept checking
    // the clock would exceed.
    EXPECT_LT(cpu_us, 5'000);
}

} // namespace
