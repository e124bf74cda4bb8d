#include "bench_parts.h"

#include "bench_processes.h"

#include "support/pty.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace bench {

Spread spread_of(std::vector<double> values) {
    Spread spread;
    if (values.empty()) return spread;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double v : values)
        sum += v;
    spread.median = values[values.size() / 2];
    spread.mean = sum / static_cast<double>(values.size());
    spread.p99 = values[values.size() * 99 / 100];
    spread.longest = values.back();
    return spread;
}

// What the OS adds to every block handshake: a byte through a pty to another
// process and back, each side woken from poll() after a pause as long as a
// block, as in a transfer (a CPU that went idle meanwhile wakes slower). The
// line model cannot tell it from the host's own reaction time.
// A process that sends back every byte that comes on its standard input,
// the master side of a pty.
support::Child start_echo(int master) {
    return support::start_child(
        [] {
            uint8_t byte;
            while (read(STDIN_FILENO, &byte, 1) == 1 && write(STDIN_FILENO, &byte, 1) == 1) {
            }
            _exit(0);
        },
        master);
}

void measure_round_trip(int count, double pause_s) {
    support::PtyPair pty({.open_slave = false});
    if (!pty.ok()) {
        std::printf("  no pty for the round trip: %s\n", pty.error.c_str());
        return;
    }
    int slave = open(pty.name.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0 || !support::make_raw(slave)) {
        std::printf("  cannot open the pty for the round trip: %s\n", std::strerror(errno));
        if (slave >= 0) close(slave);
        return;
    }
    support::Child echo = start_echo(pty.master);
    pty.close_master();
    std::vector<double> trips;
    for (int i = 0; i < count && echo.running(); ++i) {
        sleep_s(pause_s);
        uint8_t byte = static_cast<uint8_t>(i);
        double start = now_s();
        if (write(slave, &byte, 1) != 1) break;
        pollfd in{slave, POLLIN, 0};
        if (poll(&in, 1, 1000) != 1 || read(slave, &byte, 1) != 1) break;
        trips.push_back(now_s() - start);
    }
    close(slave);
    if (echo.running()) {
        kill(echo.pid, SIGKILL);
        wait_child(echo, 5);
    }
    if (trips.empty()) {
        std::printf("  the round trip failed\n");
        return;
    }
    Spread spread = spread_of(trips);
    std::printf("  %zu round trips %.0f ms apart: median %.0f us, mean %.0f us, 99th percentile "
                "%.0f us, longest %.1f ms\n",
                trips.size(), pause_s * 1e3, spread.median * 1e6, spread.mean * 1e6,
                spread.p99 * 1e6, spread.longest * 1e3);
}

// What one wake-up costs here: a process that only sleeps and wakes rate
// times a second. On a virtual machine this, not the work done after waking,
// is most of a waiting program's CPU time.
void measure_wake_cost(int rate, double seconds) {
    support::Child sleeper = support::start_child([rate, seconds] {
        timespec at{};
        clock_gettime(CLOCK_MONOTONIC, &at);
        int count = static_cast<int>(rate * seconds);
        for (int i = 0; i < count; ++i) {
            at.tv_nsec += 1'000'000'000 / rate;
            if (at.tv_nsec >= 1'000'000'000) {
                at.tv_nsec -= 1'000'000'000;
                ++at.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        }
        _exit(0);
    });
    double cpu = 0;
    if (!sleeper.running() || wait_child(sleeper, seconds + 10, cpu) != 0) {
        std::printf("  the sleeper failed\n");
        return;
    }
    std::printf("  a process that only sleeps and wakes %d times a second: %.2f%% of a CPU, "
                "%.0f us a wake-up\n",
                rate, 100 * cpu / seconds, cpu / (rate * seconds) * 1e6);
}

// How much of its time a process on this machine loses to stalls it has no
// part in: one that never sleeps sees the clock jump; one that sleeps wakes
// late. On a virtual machine whose CPUs the host shares out, both stalls hit
// any step of a run, and a block handshake has a step on each side.
void measure_stalls(double spin_s, int sleeps, double sleep_s_each) {
    double start = now_s();
    double last = start;
    double lost = 0;
    double longest = 0;
    int gaps = 0;
    while (last - start < spin_s) {
        double now = now_s();
        if (now - last > 1e-3) {
            ++gaps;
            lost += now - last;
            longest = std::max(longest, now - last);
        }
        last = now;
    }
    std::printf("  a process that never sleeps, %.1f s: %d stalls of over 1 ms, %.1f%% of the time "
                "lost, the longest %.1f ms\n",
                spin_s, gaps, 100 * lost / (last - start), longest * 1e3);
    std::vector<double> late;
    for (int i = 0; i < sleeps; ++i) {
        double due = now_s() + sleep_s_each;
        sleep_s(sleep_s_each);
        late.push_back(now_s() - due);
    }
    Spread spread = spread_of(late);
    std::printf("  %d sleeps of %.0f ms: woken late by %.0f us at the median, %.0f us on average, "
                "the longest %.1f ms\n",
                sleeps, sleep_s_each * 1e3, spread.median * 1e6, spread.mean * 1e6,
                spread.longest * 1e3);
}

} // namespace bench
