// flashwire-target on a new pseudo-terminal, served by ser2net on 127.0.0.1
// at a free port: a board on the network for the tests of the Linux and the
// Windows program.
#pragma once

#include "support/child_process.h"
#include "support/files.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace support {

// 0xFF and 0xA5 in runs and alone, the bytes that Telnet and the protocol
// give a meaning of their own, between counting bytes.
Bytes awkward_image(size_t size);

// flashwire-target (its flash dumped to DIR/flash.bin at the end, its log in
// DIR/target.txt) on a new pseudo-terminal, and ser2net (SER2NET, log in
// DIR/ser2net.txt) serving it raw or with RFC 2217.
struct SerialServer {
    std::filesystem::path dir;
    Child target;
    Child ser2net;
    std::string pty; // empty when the target did not start
    int port = 0;    // 0 when ser2net did not listen within 5 s
    int held = -1;   // the pseudo-terminal held open, so that its settings stay readable

    SerialServer(const std::filesystem::path& dir, const std::string& ser2net_bin,
                 const std::string& target_bin, bool rfc2217,
                 const std::vector<std::string>& target_options);
    ~SerialServer();
    SerialServer(const SerialServer&) = delete;
    SerialServer& operator=(const SerialServer&) = delete;

    // The rate the pseudo-terminal was last set to (TCGETS2), while the
    // target still holds its side.
    uint32_t pty_rate() const;
};

} // namespace support
