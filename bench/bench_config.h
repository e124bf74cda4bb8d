// The figures the benchmark is built on: the line's timing, the targets
// that its tables check, the board that /D emulates, and one case of the
// table of cases.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

inline constexpr double TICK_S = 1 / 18.2;
// The exit routine waits 3 ticks after its last message.
inline constexpr double EXIT_WAIT_S = 3 * TICK_S;
inline constexpr uint32_t FLASH_SIZE = 0x40000; // room for the largest image
// Page erase and write of a small microcontroller, per block.
inline constexpr uint32_t REALISTIC_WRITE_US = 9000;
inline const std::string INIT_STRING = "Tovu";

inline constexpr double RATIO_TARGET = 1.02;
inline constexpr uint32_t RATIO_FROM_SIZE = 64 * 1024;
inline constexpr double UNPACED_TARGET = 1'000'000;
inline constexpr double LINE_MODEL_TOLERANCE = 0.01;

// The board that /D emulates, which is also flashwire-target's default: a
// small 8-bit microcontroller with 32 KiB of flash, less its bootloader.
inline constexpr uint32_t BOARD_BUFFER = 128;
inline constexpr uint32_t BOARD_WRITE_US = 9000;
inline constexpr uint32_t BOARD_FLASH_SIZE = 0x7E00;
inline constexpr uint32_t BOARD_IMAGE_SIZE = 30000;
inline constexpr uint32_t SMOKE_IMAGE_SIZE = 2048;
inline constexpr uint32_t BOARD_RATE = 115200;
inline constexpr double BUILTIN_WALL_TOLERANCE = 0.01;
inline constexpr double BUILTIN_CPU_TOLERANCE = 0.005; // of a core, above the real path's

struct Case {
    uint32_t rate = 115200;
    uint32_t size = 64 * 1024;
    uint32_t buffer = 256;
    uint32_t write_us = 0;
    bool one_wire = false;
    // Empty: flashwire on the pty itself; "tcp" or "rfc2217": through ser2net
    // serving the pty on 127.0.0.1.
    std::string transport = {};
};

} // namespace bench
