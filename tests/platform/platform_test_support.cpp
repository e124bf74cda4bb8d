#include "platform_test_support.h"

#include "platform/platform.h"

#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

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

void Pty::close_master() {
    if (master >= 0) close(master);
    master = -1;
}

std::string how_it_ended(const ChildEnd& end) {
    if (end.status == -1) return "killed after time-out";
    if (WIFEXITED(end.status)) return "exit " + std::to_string(WEXITSTATUS(end.status));
    if (WIFSIGNALED(end.status)) return "signal " + std::to_string(WTERMSIG(end.status));
    return "status " + std::to_string(end.status);
}

void start_platform_with_com1(const std::string& device) {
    setenv("FLASHWIRE_COM1", device.c_str(), 1);
    platform_start();
}

int receive_on_com1(int32_t ticks) {
    int32_t mark = tick_count();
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
