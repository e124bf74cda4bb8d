/*
 * Tests the Linux platform console and clock by running platform code in forked children whose
 * stdin is the null device, a pipe or a pseudo-terminal. Each test paces the child by waiting for
 * its printed output and releasing it through the control pipe. It then checks how the child
 * ended, its output and its time taken. Through read_line_view it also checks that the terminal
 * and serial line settings match those seen before the child started. The clock test measures a
 * wait in CPU time.
 */
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "support/linux/line_view.h"
#include "support/linux/platform_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(Console, StdinThatIsNoTerminalGivesReadableBytesAsKeysAndNeverWaitsAtItsEnd) {
    struct Case {
        const char* name;
        const char* first_input; // written before the child starts
        const char* later_input; // written after its first key test, or nullptr
        const char* expected;
    };
    // Keys print as character codes, so 'k' is 107 and 'z' is 122; a read at end of input gives -1
    // at once rather than waiting.
    const Case cases[] = {
        {"null device", nullptr, nullptr, "pressed 0\nkeys -1 -1, pressed 0\n"},
        {"pipe with a byte, closed", "k", nullptr, "pressed 1\nkeys 107 -1, pressed 0\n"},
        {"pipe, byte comes later", "", "z", "pressed 0\nkeys 122 -1, pressed 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int input[2] = {-1, -1};
        // With no first input, both ends stay -1 and start_child gives the null device; an empty
        // first input makes a pipe whose write end stays open for the later byte.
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
            // Waiting for the whole first line, not just "pressed", makes sure the child has made
            // its first key test before the byte arrives, so it still reports 0.
            ASSERT_TRUE(read_until(child, "\n"));
            ASSERT_EQ(write(input[1], c.later_input, 1), 1);
            // Closing the write end gives the child end of input after 'z', hence a second key of
            // -1.
            close(input[1]);
        }
        tell_child(child);
        ChildEnd end = finish_child(child);
        EXPECT_EQ(end.how(), "exit 0");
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
            // 36 ticks, about 2 seconds at the 18 ticks per second implied by 54 ticks in 3
            // seconds, bound the wait for the key.
            int32_t give_up = tick_count() + 36;
            while (!console_key_pressed() && tick_count() < give_up)
                wait_until_tick(tick_count() + 1);
            console_print("key %d\n", console_read_key());
        },
        terminal.slave);
    ASSERT_TRUE(read_until(child, "ready\n"));
    LineView during = read_line_view(terminal.master);
    EXPECT_EQ(during.lflag & (ICANON | ECHO), 0u);
    // With ISIG kept on, Ctrl-C on the terminal still raises SIGINT.
    EXPECT_TRUE(during.lflag & ISIG);
    // No line end: a key counts on its own.
    ASSERT_EQ(write(terminal.master, "x", 1), 1);
    tell_child(child);
    ChildEnd end = finish_child(child);
    EXPECT_EQ(end.how(), "exit 0");
    EXPECT_EQ(end.output, "ready\nkey 120\n");
    char echoed;
    EXPECT_EQ(read(terminal.master, &echoed, 1), -1) << "echoed " << echoed;
    EXPECT_EQ(read_line_view(terminal.master), before);
}

TEST(Console, TerminalAndDeviceSettingsComeBackOnEveryWayOut) {
    // The child first waits 36 ticks for the line (or, before the line is
    // open, for the clock), then 18 ticks for the clock as the exit routine
    // does; the signals come one in each wait.
    struct Case {
        const char* name;
        bool open_line;
        std::vector<int> signals;
        bool lose_device;
        const char* ending;
        const char* output; // after "ready\n"
    };
    const Case cases[] = {
        {"normal end", true, {}, false, "exit 0", "on time, 0\non time, 0\n"},
        {"lost device", true, {}, true, "exit 1", "Lost connection to "},
        // With the line open, SIGINT and SIGTERM cut the wait short and only
        // ask the run to end, whose exit routine then ends the process.
        {"SIGINT", true, {SIGINT}, false, "exit 0", "early, 1\non time, 1\n"},
        {"SIGTERM", true, {SIGTERM}, false, "exit 0", "early, 1\non time, 1\n"},
        {"second SIGINT", true, {SIGINT, SIGINT}, false, "signal 2", "early, 1\n"},
        {"SIGTERM, then SIGINT", true, {SIGTERM, SIGINT}, false, "signal 2", "early, 1\n"},
        {"SIGHUP", true, {SIGHUP}, false, "signal 1", ""},
        {"SIGQUIT", true, {SIGQUIT}, false, "signal 3", ""},
        {"SIGINT before the line is open", false, {SIGINT}, false, "signal 2", ""},
        {"SIGTERM before the line is open", false, {SIGTERM}, false, "signal 15", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty terminal;
        Pty line;
        ASSERT_GE(terminal.master, 0);
        ASSERT_GE(line.master, 0);
        LineView terminal_before = read_line_view(terminal.master);
        LineView line_before = read_line_view(line.master);
        Child child = start_link_child(
            [&](SerialLink& link) {
                start_platform_with_com1(line.name);
                // The line is opened at 2400, the rate the parent then reads back from the line's
                // master.
                if (c.open_line) open_link_or_end(link, 2400);
                console_print("ready\n");
                for (int32_t ticks : {36, 18}) {
                    int32_t start = tick_count();
                    if (c.open_line && ticks == 36) {
                        // With the line open, the first wait is a receive wait on the line, which
                        // a signal can cut short; the other waits go by the clock.
                        link.line->wait_receive(tick_time_ns(start + ticks));
                    } else {
                        wait_until_tick(start + ticks);
                    }
                    // Prints whether the wait ended before its ticks ran out and whether an
                    // interrupt was requested, for example "early, 1" after a SIGINT.
                    console_print("%s, %d\n", tick_count() - start < ticks ? "early" : "on time",
                                  interrupt_requested());
                }
            },
            terminal.slave);
        ASSERT_TRUE(read_until(child, "ready\n"));
        if (c.open_line) {
            ASSERT_EQ(read_line_view(line.master).ospeed, 2400u);
        }
        ASSERT_EQ(read_line_view(terminal.master).lflag & ICANON, 0u);
        auto first_signal = std::chrono::steady_clock::now();
        for (size_t i = 0; i < c.signals.size(); ++i) {
            // A later signal is sent only after the child reports the first wait cut short, so
            // that it lands in the second wait.
            if (i > 0) {
                ASSERT_TRUE(read_until(child, "early"));
            }
            // Well into the wait, so that the signal has a wait to cut short.
            usleep(100'000);
            kill(child.pid, c.signals[i]);
        }
        // Closing the master takes the device away while the child waits on it; the line's
        // settings can no longer be read, so they are not compared.
        if (c.lose_device) line.close_master();
        ChildEnd end = finish_child(child);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - first_signal).count();
        EXPECT_EQ(end.how(), c.ending) << end.output;
        // Only a prefix is compared: 6 characters for "ready\n" plus the expected part, so
        // whatever follows "Lost connection to " is ignored; for "SIGINT" the prefix is 6 + 20 =
        // 26 characters.
        EXPECT_EQ(end.output.substr(0, 6 + strlen(c.output)), std::string("ready\n") + c.output);
        // Not the 54 ticks (3 seconds) of both waits in full.
        if (!c.signals.empty()) {
            EXPECT_LT(seconds, 2.5);
        }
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
    EXPECT_LE(woke, target + 4);
    // Whole-second differences are multiplied by a million and added to the microsecond
    // differences, and one microsecond part may be negative on its own: 1.000900 to 2.000100 s
    // gives 1'000'000 - 800 = 999'200.
    long cpu_us = (after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec -
                   before.ru_stime.tv_sec) *
                      1'000'000L +
                  after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec -
                  before.ru_stime.tv_usec;
    // Under 5 ms of CPU time for a wait of 9 ticks, about half a second, shows the wait slept
    // rather than polled the clock.
    EXPECT_LT(cpu_us, 5'000);
}

} // namespace
