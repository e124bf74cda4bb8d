/*
 * Builds the fixtures for a board reached over the network: an image full of bytes that carry
 * special meanings, and a SerialServer. SerialServer starts the target, learns its pseudo-terminal
 * from the target's log, holds that terminal open and puts ser2net in front of it.
 */
#include "support/serial_server.h"

#include "support/ser2net.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace support {

Bytes awkward_image(size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) {
        // The image is built in runs of seven: bytes 0–6 are 0xFF, 7–13 are 0xA5, 14–20 are the
        // low byte of the index (14 gives 0x0E) and 21–27 are 0xFF, then the pattern repeats.
        const size_t run = i / 7 % 4;
        image[i] = run == 0 ? 0xFF : run == 1 ? 0xA5 : run == 2 ? static_cast<uint8_t>(i) : 0xFF;
        // Every thirteenth index is overwritten with 0xA5, so index 26 becomes 0xA5 instead of
        // 0xFF, and index 0 does too.
        if (i % 13 == 0) image[i] = 0xA5;
    }
    return image;
}

SerialServer::SerialServer(const std::filesystem::path& dir_in, const std::string& ser2net_bin,
                           const std::string& target_bin, bool rfc2217,
                           const std::vector<std::string>& target_options)
    : dir(dir_in) {
    std::vector<std::string> argv{target_bin, "--flash-out", (dir / "flash.bin").string()};
    argv.insert(argv.end(), target_options.begin(), target_options.end());
    target = spawn(argv, dir, dir / "target.txt");
    pty = announced_port(dir / "target.txt");
    // With no announced terminal, held stays -1 and port stays 0, and ser2net is not started.
    if (pty.empty()) return;
    held = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    Ser2net server = start_ser2net({.program = ser2net_bin,
                                    .device = pty,
                                    .rfc2217 = rfc2217,
                                    .chardelay = {},
                                    .dir = dir,
                                    .log = dir / "ser2net.txt"});
    ser2net = std::move(server.process);
    port = server.port;
}

SerialServer::~SerialServer() {
    if (held >= 0) close(held);
}

uint32_t SerialServer::pty_rate() const {
    termios2 settings{};
    // termios2 gives the rate as a plain number, so rates that have no Bnnn constant read back as
    // well. The result is 0 when nothing is held or the ioctl fails.
    if (held < 0 || ioctl(held, TCGETS2, &settings) != 0) return 0;
    return settings.c_ospeed;
}

} // namespace support
