// Pseudo-terminals and terminal devices of the tests and benches.
#pragma once

#include <string>
#include <termios.h>

namespace support {

struct RawSettings {
    speed_t speed = B0; // B0: the rate stays as it is
    bool local = false; // CLOCAL and CREAD too: no modem lines, the receiver on
    bool flush = false; // what is waiting either way is dropped
};

// The terminal in raw mode (cfmakeraw): bytes pass unchanged and at once.
// False when fd is no terminal.
bool make_raw(int fd, const RawSettings& settings = {});
// Opens a terminal device read-write and not as the controlling terminal,
// with the extra flags (O_NONBLOCK, O_CLOEXEC), in raw mode; -1 when it
// cannot be opened or is no terminal.
int open_raw(const std::string& path, int extra_flags = 0, const RawSettings& settings = {});
bool set_nonblocking(int fd);

struct PtyOptions {
    bool raw = false;       // the slave in raw mode; else a terminal's settings
    bool open_slave = true; // the pair holds the slave open too
    bool nonblocking_master = false;
    bool close_on_exec = false; // both sides
};

// A new pseudo-terminal: the master side, the slave's name and, unless asked
// otherwise, the slave open. master is -1 when none could be made (why: in
// error).
class PtyPair {
  public:
    explicit PtyPair(const PtyOptions& options = {});
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master >= 0; }
    void close_master();
    void close_slave();

    int master = -1;
    int slave = -1;
    std::string name;  // the slave's path
    std::string error; // why no pair was made
};

} // namespace support
