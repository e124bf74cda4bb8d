#include "bench_parts.h"

#include "bench_processes.h"

#include "support/fd_io.h"
#include "support/files.h"
#include "support/pty.h"

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace bench {

namespace fs = std::filesystem;

namespace {

// Writes everything, waiting while the pty is full; false past the bound.
bool write_all(int fd, const uint8_t* bytes, size_t count, double bound_s) {
    return support::write_all(fd, bytes, count, bound_s);
}

// The next byte from fd, or -1 past the bound.
int read_byte(int fd, double bound_s) {
    double end = now_s() + bound_s;
    for (;;) {
        uint8_t byte;
        if (read(fd, &byte, 1) == 1) return byte;
        double left = end - now_s();
        if (left <= 0) return -1;
        pollfd in{fd, POLLIN, 0};
        poll(&in, 1, static_cast<int>(left * 1000) + 1);
    }
}

} // namespace

// Plays the host by hand: wakes the target, opens a verify stream and sends
// data_bytes of 0xFF (the erased flash) and A5 80 at once; the line model
// should answer after (data_bytes + 3) byte times: the stream, A5 80 and the
// answer itself.
bool check_line_model(const Programs& programs, uint32_t rate, uint32_t data_bytes,
                      const fs::path& work, bool& targets_missed) {
    fs::path dir = work / ("line" + std::to_string(rate));
    fs::create_directories(dir);
    support::Child target =
        support::spawn(target_args(programs, rate, 256, 0, false, false), dir, dir / "target.log");
    if (target.running()) boost(target);
    std::string port = target.running() ? support::announced_port(dir / "target.log", 5) : "";
    int fd = port.empty() ? -1 : support::open_raw(port, O_NONBLOCK);
    const std::vector<uint8_t> wake{'T', 'o', 'v', 'u', 0xFF};
    const std::vector<uint8_t> verify{0xA5, 0x07};
    std::vector<uint8_t> stream(data_bytes, 0xFF);
    stream.push_back(0xA5);
    stream.push_back(0x80);
    const std::vector<uint8_t> closing{0xA5, 0x80, 0xA5, 0xA5, 0xA5, 0x05};
    bool ok = fd >= 0 && write_all(fd, wake.data(), wake.size(), 5) && read_byte(fd, 5) == 0xA6 &&
              write_all(fd, verify.data(), verify.size(), 5) && read_byte(fd, 5) == 0xA9;
    double model_s = (data_bytes + 3) * 10.0 / rate;
    double measured_s = 0;
    int answer = -1;
    if (ok) {
        double start = now_s();
        ok = write_all(fd, stream.data(), stream.size(), 2 * model_s + 5);
        answer = ok ? read_byte(fd, 2 * model_s + 5) : -1;
        measured_s = now_s() - start;
        ok = answer == 0xAA;
        write_all(fd, closing.data(), closing.size(), 5);
    }
    if (fd >= 0) close(fd);
    if (target.running() && wait_child(target, 5) != 0) ok = false;
    if (!ok) {
        std::printf("  %6u bit/s: FAILED (answer %d)\n", rate, answer);
        return false;
    }
    double error = measured_s / model_s - 1;
    bool within = std::fabs(error) <= LINE_MODEL_TOLERANCE;
    if (!within) targets_missed = true;
    std::printf("  %6u bit/s: %u bytes to the target and its answer: arithmetic %.4f s, measured "
                "%.4f s (%+.3f%%)  %s\n",
                rate, data_bytes + 2, model_s, measured_s, 100 * error,
                within ? "met (within 1%)" : "MISSED (beyond 1%)");
    std::fflush(stdout);
    fs::remove_all(dir);
    return true;
}

} // namespace bench
