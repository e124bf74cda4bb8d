/*
 * Drives the serial link on Linux against a pseudo-terminal. Each test starts a child body with
 * start_link_child, which starts the platform with COM1 on the pty and opens the link. The child
 * prints marker lines that the parent waits for with read_until, then blocks in
 * child_wait_for_parent until tell_child. Meanwhile the parent plays the target on the master side
 * and reads the line's termios through read_line_view. finish_child then gives the exit status and
 * the whole console output for the checks.
 */
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "support/linux/line_view.h"
#include "support/linux/platform_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time on the steady clock, so a change of the wall clock cannot skew the arrival times.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads what the child sends to the master side, with the time each piece
// came, until count bytes or the time-out.
struct Arrival {
    // The time the read that brought the byte returned, so every byte of one read shares it.
    double seconds;
    uint8_t byte;
};
// The result can hold more than count bytes when one read brings several at once.
std::vector<Arrival> read_master(int master, size_t count, Clock::time_point since,
                                 double timeout_seconds) {
    std::vector<Arrival> arrivals;
    while (arrivals.size() < count && seconds_since(since) < timeout_seconds) {
        pollfd input{master, POLLIN, 0};
        // Polling 50 ms at a time lets the time-out be checked even while nothing arrives. A poll
        // time-out or error just loops back to that check.
        if (poll(&input, 1, 50) <= 0) continue;
        uint8_t buffer[4096];
        // A failed read gives n = -1, and the loop below then adds nothing.
        ssize_t n = read(master, buffer, sizeof buffer);
        double at = seconds_since(since);
        for (ssize_t i = 0; i < n; ++i)
            arrivals.push_back(Arrival{at, buffer[i]});
    }
    return arrivals;
}

// User plus system CPU time of the calling process, in microseconds. It is called in the child, so
// only the child's work counts.
long cpu_microseconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000L + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

TEST(SerialDevice, IsSetRaw8N1AtTheDividedRateAndRestoredAtTheEnd) {
    struct Case {
        uint32_t requested;
        uint32_t line_rate; // 115200 / (115200 / requested)
    };
    // line_rate is the rounded rate of the divisor: 57601 gives divisor 1 and 115200, 50000 gives
    // divisor 2 and 57600.
    const Case cases[] = {{115200, 115200}, {100000, 115200}, {57601, 115200},
                          {50000, 57600},   {38400, 38400},   {9600, 9600},
                          {300, 300},       {7, 7},           {2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "requested " << c.requested);
        Pty pty;
        ASSERT_GE(pty.master, 0);
        // Snapshot taken before the child opens the line, so the end of the run can be checked to
        // put back exactly these settings.
        LineView before = read_line_view(pty.master);
        Child child = start_link_child([&](SerialLink& link) {
            start_platform_with_com1(pty.name);
            open_link_or_end(link, c.requested);
            console_print("configured\n");
            // The child keeps the line open and configured here while the parent reads its
            // settings.
            child_wait_for_parent();
        });
        ASSERT_TRUE(read_until(child, "configured\n")) << child.seen;
        LineView line = read_line_view(pty.master);
        EXPECT_EQ(line.ospeed, c.line_rate);
        EXPECT_EQ(line.ispeed, c.line_rate);
        // Eight data bits, no parity, one stop bit, no hardware flow control, modem lines ignored
        // and the receiver on.
        EXPECT_EQ(line.cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD),
                  CS8 | CLOCAL | CREAD);
        EXPECT_EQ(line.iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT |
                                PARMRK | INPCK | IGNBRK),
                  0u);
        EXPECT_EQ(line.oflag & OPOST, 0u);
        EXPECT_EQ(line.lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
        // A read waits for at least one byte and has no inter-byte timer.
        EXPECT_EQ(line.vmin, 1);
        EXPECT_EQ(line.vtime, 0);
        tell_child(child);
        ChildEnd end = finish_child(child);
        EXPECT_EQ(end.how(), "exit 0") << end.output;
        // Only after the child has exited, so this checks what closing the line put back.
        EXPECT_EQ(read_line_view(pty.master), before);
    }
}

TEST(SerialDevice, ConfiguringAgainDropsWhatWasReceivedAndSetsTheNewRate) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    Child child = start_link_child([&](SerialLink& link) {
        start_platform_with_com1(pty.name);
        open_link_or_end(link, 9600);
        console_print("ready\n");
        child_wait_for_parent();
        // Taken from the device into the line's own buffer.
        Line& line = *link.line;
        int32_t mark = tick_count();
        // Waits until the written bytes reach the line's own buffer or 36 ticks pass, so the
        // reconfigure below has something to drop.
        while (!line.has_byte() && tick_count() - mark < 36)
            line.wait_receive(tick_time_ns(mark + 36));
        const Result<> configured = line.configure(line_rate_for(1200));
        if (!configured.ok()) console_print("%s\n", configured.message.c_str());
        console_print("reconfigured, byte waiting: %d\n", line.has_byte());
        child_wait_for_parent();
        console_print("then got %d\n", receive_byte(link, 36));
    });
    ASSERT_TRUE(read_until(child, "ready\n"));
    // Written only after "ready", so the bytes arrive while the line is at 9600.
    ASSERT_EQ(write(pty.master, "old bytes", 9), 9);
    tell_child(child);
    ASSERT_TRUE(read_until(child, "byte waiting: ")) << child.seen;
    // Read while the child is blocked in its second child_wait_for_parent, after the reconfigure.
    EXPECT_EQ(read_line_view(pty.master).ospeed, 1200u);
    ASSERT_EQ(write(pty.master, "Q", 1), 1);
    tell_child(child);
    ChildEnd end = finish_child(child);
    EXPECT_EQ(end.how(), "exit 0");
    // 81 is 'Q', the only byte written after the reconfigure. A byte waiting of 0 shows the
    // earlier bytes were dropped.
    EXPECT_EQ(end.output, "ready\nreconfigured, byte waiting: 0\nthen got 81\n");
}

// The target's time-outs start when the host hands over its last byte, so
// the bytes must reach the line at its own pace, not all at once.
TEST(SerialDevice, BytesArriveAtTheLineRate) {
    struct Case {
        uint32_t rate;
        int bytes;
    };
    const Case cases[] = {{1200, 40}, {9600, 300}, {115200, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " bit/s");
        Pty pty;
        ASSERT_GE(pty.master, 0);
        Child child = start_link_child([&](SerialLink& link) {
            start_platform_with_com1(pty.name);
            open_link_or_end(link, c.rate);
            console_print("ready\n");
            child_wait_for_parent();
            for (int i = 0; i < c.bytes; ++i)
                send_byte(link, static_cast<uint8_t>(i * 7));
        });
        ASSERT_TRUE(read_until(child, "ready\n"));
        // Ten bit times per byte (start, eight data, stop): at 9600 bit/s a byte takes about 1.04
        // ms, and 300 bytes about 0.31 s.
        const double byte_seconds = 10.0 / c.rate;
        const double line_seconds = c.bytes * byte_seconds;
        auto go = Clock::now();
        tell_child(child);
        // The time-out leaves room for a line three times slower than planned, plus 2 s to start.
        std::vector<Arrival> arrivals = read_master(pty.master, c.bytes, go, line_seconds * 3 + 2);
        ChildEnd end = finish_child(child);
        EXPECT_EQ(end.how(), "exit 0");
        ASSERT_EQ(arrivals.size(), static_cast<size_t>(c.bytes));
        // At most a tick of line time (or one byte, where a byte is longer)
        // may be handed over ahead of the line.
        const double ahead_allowed = std::max(TICK_SECONDS, byte_seconds) + 0.002;
        int early = 0;
        for (int k = 0; k < c.bytes; ++k) {
            EXPECT_EQ(arrivals[k].byte, static_cast<uint8_t>(k * 7)) << "byte " << k;
            // Byte k cannot have left the wire before k + 1 byte times have passed since the go
            // signal.
            if (arrivals[k].seconds < (k + 1) * byte_seconds - ahead_allowed) ++early;
        }
        EXPECT_EQ(early, 0) << "bytes handed over ahead of the line";
        // Nor much slower than the line.
        EXPECT_LT(arrivals.back().seconds, line_seconds * 1.5 + 0.3);
    }
}

TEST(SerialDevice, WaitsForAnAnswerWithoutSpinningAndWritesWhatIsGatheredFirst) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    Child child = start_link_child([&](SerialLink& link) {
        start_platform_with_com1(pty.name);
        open_link_or_end(link, 115200);
        console_print("ready\n");
        child_wait_for_parent();
        long cpu_before = cpu_microseconds();
        int32_t start = tick_count();
        // 72 ticks of silence, since the parent writes nothing until it has read the request.
        int got = receive_byte(link, 72);
        console_print("silence: %d after %d ticks, %ld us of CPU\n", got, tick_count() - start,
                      cpu_microseconds() - cpu_before);
        // A single byte stays gathered unless the wait writes it out; the
        // answer would then never come.
        send_byte(link, 'A');
        start = tick_count();
        got = receive_byte(link, 72);
        console_print("answer: %d after %d ticks\n", got, tick_count() - start);
    });
    ASSERT_TRUE(read_until(child, "ready\n"));
    tell_child(child);
    // Waits for the whole silence line before parsing it, so that the 72-tick wait can finish
    // first.
    ASSERT_TRUE(read_until(child, "of CPU\n", 8000)) << child.seen;
    int got = -2;
    int ticks = -1;
    long cpu_us = -1;
    // The starting values -2 and -1 make a line that fails to parse fail the checks below.
    std::sscanf(child.seen.c_str(), "ready\nsilence: %d after %d ticks, %ld us", &got, &ticks,
                &cpu_us);
    EXPECT_EQ(got, -1);
    EXPECT_GE(ticks, 72);
    // Late only by what a busy machine takes to schedule the process.
    EXPECT_LE(ticks, 81);
    // Well under 1% of a core over the 4 seconds.
    EXPECT_LT(cpu_us, 10'000);
    // The request must reach the master side while the child waits, which shows the wait wrote out
    // the gathered byte.
    std::vector<Arrival> request = read_master(pty.master, 1, Clock::now(), 2);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].byte, 'A');
    ASSERT_EQ(write(pty.master, "B", 1), 1);
    ChildEnd end = finish_child(child);
    EXPECT_EQ(end.how(), "exit 0");
    int answer = -2;
    int answer_ticks = -1;
    auto at = end.output.find("answer: ");
    ASSERT_NE(at, std::string::npos) << end.output;
    std::sscanf(end.output.c_str() + at, "answer: %d after %d ticks", &answer, &answer_ticks);
    EXPECT_EQ(answer, 'B');
    // Not the 72 ticks of an answer that never came.
    EXPECT_LE(answer_ticks, 18);
}

TEST(SerialDevice, ALineThatGoesAwayEndsTheRunWithOneLineAndExitCode1) {
    const char* const activities[] = {"waiting", "sending"};
    for (const std::string activity : activities) {
        SCOPED_TRACE(activity);
        Pty pty;
        ASSERT_GE(pty.master, 0);
        Child child = start_link_child([&](SerialLink& link) {
            start_platform_with_com1(pty.name);
            open_link_or_end(link, 115200);
            console_print("ready\n");
            child_wait_for_parent();
            console_print("COM 1 at 115200 Baud:  ");
            if (activity == "waiting") {
                receive_byte(link, 200);
            } else {
                // At 115200 bit/s, 200000 bytes would take about 17 s. Ending within 3 s therefore
                // shows the loss was noticed while sending.
                for (int i = 0; i < 200'000; ++i)
                    send_byte(link, 0x55);
            }
            console_print("not noticed\n");
        });
        ASSERT_TRUE(read_until(child, "ready\n"));
        // The master is closed before the child is released, so its next wait or send finds the
        // device gone.
        pty.close_master();
        tell_child(child);
        ChildEnd end = finish_child(child);
        EXPECT_EQ(end.how(), "exit 1");
        EXPECT_LT(end.seconds, 3.0);
        // The newline after the partial line comes from the fresh-line step before the message.
        std::string expected_start =
            "ready\nCOM 1 at 115200 Baud:  \nLost connection to " + pty.name + ": ";
        EXPECT_EQ(end.output.substr(0, expected_start.size()), expected_start) << end.output;
        // The min keeps substr in range when the output is shorter than the expected start.
        std::string reason = end.output.substr(std::min(expected_start.size(), end.output.size()));
        // Either text is accepted for a closed master.
        EXPECT_TRUE(reason == "the device hung up\n" || reason == "Input/output error\n") << reason;
    }
}

TEST(SerialDevice, ASecondProgramOnTheSameLineIsRefusedUntilTheFirstEnds) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    auto open_and_hold = [&](SerialLink& link) {
        start_platform_with_com1(pty.name);
        console_print("COM 1 at 115200 Baud:  ");
        open_link_or_end(link, 115200);
        console_print("configured\n");
        child_wait_for_parent();
    };
    // The first child holds the line open until told, so the second opens while it is in use.
    Child first = start_link_child(open_and_hold);
    ASSERT_TRUE(read_until(first, "configured\n"));
    Child second = start_link_child(open_and_hold);
    ChildEnd refused = finish_child(second);
    EXPECT_EQ(refused.how(), "exit 1");
    // The error's line, then the processes that hold the line, the first among them.
    const std::string line =
        "COM 1 at 115200 Baud:  \nCannot open " + pty.name + ": in use by another program\n";
    EXPECT_EQ(refused.output.substr(0, line.size()), line);
    // The search starts at the newline that ends the error line, so the holder list must follow
    // it.
    EXPECT_NE(refused.output.find("\nHeld open by process " + std::to_string(first.pid) + " (",
                                  line.size() - 1),
              std::string::npos)
        << refused.output;
    tell_child(first);
    EXPECT_EQ(finish_child(first).how(), "exit 0");
    // A third open after the first has ended must succeed, so the refusal lasts only while a
    // holder is alive.
    Child third = start_link_child(open_and_hold);
    EXPECT_TRUE(read_until(third, "configured\n")) << third.seen;
    tell_child(third);
    EXPECT_EQ(finish_child(third).how(), "exit 0");
}

TEST(SerialDevice, ADeviceThatCannotBeOpenedIsNamedWithTheReason) {
    char folder_template[] = "/tmp/flashwire-platform-XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    // Mode 0755 lets the unprivileged user the child may switch to reach the files inside.
    chmod(folder.c_str(), 0755);
    const std::string plain_file = folder + "/plain";
    const std::string locked_file = folder + "/locked";
    close(open(plain_file.c_str(), O_CREAT | O_WRONLY, 0666));
    chmod(plain_file.c_str(), 0666);
    // Created with mode 0000, so an ordinary user's open fails with permission denied.
    close(open(locked_file.c_str(), O_CREAT | O_WRONLY, 0000));

    // The error's line comes first; lines of hints may follow it.
    struct Case {
        int com_number;
        const char* variable;
        std::string device;
        std::string reason;
        std::string hint; // a piece of the lines after it ("" when there are none)
    };
    // The missing devices get hints naming their own variable, the plain file gets none, and the
    // locked file's hints name its owner.
    const Case cases[] = {
        {1, "FLASHWIRE_COM1", "/nonexistent", "No such file or directory", "FLASHWIRE_COM1=/dev/"},
        {2, "FLASHWIRE_COM2", folder + "/missing-com2", "No such file or directory",
         "FLASHWIRE_COM2=/dev/"},
        {3, "FLASHWIRE_COM3", plain_file, "not a terminal device", ""},
        {4, "FLASHWIRE_COM4", locked_file,
         "Permission denied (the user needs access to the device; on Debian, membership in "
         "the dialout group)",
         locked_file + " belongs to user "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        Child child = start_link_child([&](SerialLink& link) {
            setenv(c.variable, c.device.c_str(), 1);
            // Root opens any file; the permission case needs an ordinary user.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return;
            platform_start();
            console_print("COM 1 at 115200 Baud:  ");
            // The port number is passed, so each case opens through its own variable.
            open_link_or_end(link, 115200, c.com_number);
            console_print("configured\n");
        });
        ChildEnd end = finish_child(child);
        EXPECT_EQ(end.how(), "exit 1");
        EXPECT_LT(end.seconds, 3.0);
        const std::string line =
            "COM 1 at 115200 Baud:  \nCannot open " + c.device + ": " + c.reason + "\n";
        EXPECT_EQ(end.output.substr(0, line.size()), line);
        // Everything after the error line. The min keeps substr in range when the output is short.
        const std::string hints = end.output.substr(std::min(line.size(), end.output.size()));
        if (c.hint.empty()) {
            EXPECT_EQ(hints, "");
        } else {
            EXPECT_NE(hints.find(c.hint), std::string::npos) << hints;
            EXPECT_TRUE(!hints.empty() && hints.back() == '\n') << hints;
        }
    }
    // The folder can only be removed once both files inside are gone.
    unlink(plain_file.c_str());
    unlink(locked_file.c_str());
    rmdir(folder.c_str());
}

// A device that takes bytes for a while and then no more (nothing reads the
// pty's other side) must end the run, not hang it.
TEST(SerialDevice, ADeviceThatTakesNoMoreBytesEndsTheRun) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    // Nothing reads the master side, so the pty's buffer fills and the child's sends stop being
    // taken.
    Child child = start_link_child([&](SerialLink& link) {
        start_platform_with_com1(pty.name);
        open_link_or_end(link, 115200);
        console_print("ready\n");
        for (int i = 0; i < 1'000'000; ++i)
            send_byte(link, 0x55);
        console_print("not noticed\n");
    });
    ASSERT_TRUE(read_until(child, "ready\n"));
    // A longer allowance for the child, since noticing that the device takes no more data may take
    // longer.
    ChildEnd end = finish_child(child, 30'000);
    EXPECT_EQ(end.how(), "exit 1");
    // No extra newline appears before the message, because "ready\n" already ended the line.
    EXPECT_EQ(end.output,
              "ready\nLost connection to " + pty.name + ": the device takes no more data\n");
}

} // namespace
