/*
 * Test support for the platform layer: a pseudo-terminal pair whose master side plays the target,
 * a text for how a child ended, and uart_* and serial_* functions that send every call, whatever
 * base it passes, to one file-level Line. uart_configure must run first because it opens that
 * Line, serial_without_wire_clock only counts before it, and end_child closes and drops the Line
 * before the process exits.
 */
#include "platform_test_support.h"

#include "emulator/emulated_port.h"
#include "link/line.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "port/open_port.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

// If openpty fails, both descriptors stay -1 and name stays empty, which tests check first. The
// master is made non-blocking so that draining it ends once it is empty instead of blocking.
Pty::Pty() {
    char path[256];
    if (openpty(&master, &slave, path, nullptr, nullptr) != 0) return;
    name = path;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
    close_master();
    if (slave >= 0) close(slave);
}

// Setting master to -1 makes a second call, and the destructor, skip the descriptor already
// closed.
void Pty::close_master() {
    if (master >= 0) close(master);
    master = -1;
}

std::string how_it_ended(const ChildEnd& end) {
    // A status of -1 marks a child killed after its time-out. Any other value is read with the
    // wait-status macros, falling back to the raw number.
    if (end.status == -1) return "killed after time-out";
    if (WIFEXITED(end.status)) return "exit " + std::to_string(WEXITSTATUS(end.status));
    if (WIFSIGNALED(end.status)) return "signal " + std::to_string(WTERMSIG(end.status));
    return "status " + std::to_string(end.status);
}

namespace {

std::unique_ptr<Line> test_line;
// Read only when the Line is created, so a change after the first uart_configure has no effect.
Pacing test_pacing = Pacing::lead;

[[noreturn]] void end_with_line(const std::string& line) {
    console_fresh_line();
    console_print("%s\n", line.c_str());
    end_child(1);
}

// Any base not listed, COM1_BASE among them, gives port 1.
int com_number(uint16_t base) {
    switch (base) {
    case 0x2F8:
        return 2;
    case 0x3E8:
        return 3;
    case 0x2E8:
        return 4;
    default:
        return 1;
    }
}

// Runs a line operation as the link does; a lost device ends the child.
template <typename Operation> auto on_line(Operation operation) {
    try {
        return operation(*test_line);
    } catch (const LineLost& lost) {
        end_with_line(lost.message);
    }
}

} // namespace

void uart_configure(uint16_t base, uint32_t baud_rate) {
    if (!test_line) {
        PortOpen opened =
            base == 0 ? PortOpen(make_emulated_port(TargetSettings{},
                                                    TargetClock{monotonic_ns, sleep_until_ns}))
                      : open_port(com_number(base));
        if (!opened.ok()) end_with_line(opened.message);
        test_line = std::make_unique<Line>(std::move(opened.value), test_pacing);
    }
    // The rate is rounded to one that a divisor of 115200 makes. For 50000 the divisor is 2 and
    // the rate is (115200 + 1) / 2 = 57600. For 7 the divisor is 16457 and the rate stays 7. A
    // rate of 0 counts as 1, and any rate above 115200 gives divisor 1.
    uint32_t divisor = std::max<uint32_t>(115200 / std::max<uint32_t>(baud_rate, 1), 1);
    Result<> configured =
        on_line([&](Line& line) { return line.configure((115200 + divisor / 2) / divisor); });
    if (!configured.ok()) end_with_line(configured.message);
    signals_defer_to_run();
}

bool uart_tx_empty(uint16_t) {
    return on_line([](Line& line) { return line.ready_to_send(); });
}
void uart_write(uint16_t, uint8_t byte) {
    on_line([byte](Line& line) { line.write(byte); });
}
bool uart_rx_ready(uint16_t) {
    return on_line([](Line& line) { return line.has_byte(); });
}
uint8_t uart_read(uint16_t) {
    return on_line([](Line& line) { return line.read(); });
}
void uart_wait_tx(uint16_t) {
    on_line([](Line& line) { line.wait_send(); });
}
void uart_wait_rx(uint16_t, int32_t deadline_tick) {
    on_line([deadline_tick](Line& line) { line.wait_receive(tick_time_ns(deadline_tick)); });
}
void serial_flush_before_wait() {
    if (test_line) on_line([](Line& line) { line.flush(); });
}
void serial_without_wire_clock() {
    test_pacing = Pacing::unpaced;
}

void end_child(int code) {
    if (test_line) test_line->close();
    test_line.reset();
    process_exit(code);
}

void start_platform_with_com1(const std::string& device) {
    setenv("FLASHWIRE_COM1", device.c_str(), 1);
    platform_start();
}

int receive_on_com1(int32_t ticks) {
    int32_t mark = tick_count();
    // The byte check comes before the deadline check, so a byte already there is taken even once
    // the time is up.
    for (;;) {
        if (uart_rx_ready(COM1_BASE)) return uart_read(COM1_BASE);
        if (tick_count() - mark >= ticks) return -1;
        uart_wait_rx(COM1_BASE, mark + ticks);
    }
}

void send_on_com1(uint8_t byte) {
    while (!uart_tx_empty(COM1_BASE))
        uart_wait_tx(COM1_BASE);
    uart_write(COM1_BASE, byte);
}
