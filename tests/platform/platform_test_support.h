// Pieces shared by the tests of the real platform layer.
#pragma once

#include "child_process.h"

#include <cstdint>
#include <string>

constexpr uint16_t COM1_BASE = 0x3F8;
constexpr double TICK_SECONDS = 1 / 18.2;

// A pseudo-terminal pair; the test plays the target on the master side.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    void close_master();
};

// "exit 0", "exit 1", "signal 15", "killed after time-out".
std::string how_it_ended(const ChildEnd& end);

// For child bodies: the platform's start, with COM1 on the given device.
void start_platform_with_com1(const std::string& device);
// What receive_byte does on the link, on COM1: a byte, or -1 after ticks.
int receive_on_com1(int32_t ticks);
// What send_byte does on the link, on COM1.
void send_on_com1(uint8_t byte);
