// The nRF51 bench of the tests: our bootloader in QEMU's microbit machine,
// its UART behind uart-relay, QEMU's monitor for the flash dumps, and the
// images and HEX files the tests program. Every wait has a bound, and QEMU
// runs under `timeout` so that nothing outlives a test that goes wrong.
#pragma once

#include "support/child_process.h"
#include "support/files.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace nrf51 {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t FLASH_SIZE = 0x40000;
inline constexpr uint32_t PAGE_SIZE = 1024;
// The bootloader's two pages (firmware/boot.ld); the application's vector
// table starts right after them.
inline constexpr uint32_t APP_BASE = 0x800;

// A fresh directory for one test's files, in the build tree.
std::filesystem::path test_dir(const std::string& name);

// The test application (it prints "APP: started" on the UART) followed by
// random bytes, size bytes in all, for the flash from APP_BASE on. With
// plain_filler the random bytes leave out the two bytes a stream escapes and
// the two that a flip of the low bit turns into them.
Bytes application_image(size_t size, uint32_t seed, bool plain_filler = false);
// An Intel HEX file of image placed at address, made by objcopy as a user would.
std::filesystem::path make_hex(const Bytes& image, uint32_t address,
                               const std::filesystem::path& dir, const std::string& name);
Bytes read_bytes(const std::filesystem::path& path);

struct RelayLine {
    uint32_t baud = 115200;
    bool one_wire = false;
    int64_t flip_byte = -1; // see uart-relay --help
};

// QEMU and the relay in front of its UART.
class Board {
  public:
    // preload: bytes put into the flash at APP_BASE before the bootloader starts.
    Board(const std::filesystem::path& dir, const RelayLine& line, const Bytes& preload = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Empty when QEMU and the relay are up; else what went wrong.
    const std::string& failure() const { return failure_; }
    // The pty that flashwire opens.
    const std::string& pty() const { return pty_; }
    // The whole flash as the CPU sees it; empty when the monitor did not answer.
    Bytes dump_flash(const std::string& name);
    // Waits until the target has sent text (from its first byte on).
    bool target_sent(const std::string& text, double seconds) const;
    // Ends QEMU through its monitor, then the relay, and gives the relay's
    // "key: value" report.
    std::map<std::string, std::string> finish();

  private:
    std::string monitor(const std::string& command);

    std::filesystem::path dir_;
    support::Child qemu_;
    support::Child relay_;
    int monitor_fd_ = -1;
    std::string pty_;
    std::string failure_;
};

struct HostRun {
    int exit_code = -1;
    double wall_seconds = 0;
    std::string output;
};
// flashwire /B<baud> with the options, on the board's pty; bounded.
HostRun run_flashwire(const Board& board, uint32_t baud, const std::vector<std::string>& options,
                      const std::filesystem::path& dir);

} // namespace nrf51
