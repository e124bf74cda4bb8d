/*
 * Repeats writes until every byte is out, and polls for room between short or refused writes, with
 * a steady-clock deadline that limits the total wait.
 */
#include "support/fd_io.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <unistd.h>

namespace support {

bool write_all(int fd, const void* data, size_t size, double bound_s) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(bound_s));
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n > 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        // EAGAIN and EINTR mean only try again, and a write of zero bytes also falls through to
        // the poll.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        // Rounded up, so less than a millisecond left still polls once instead of counting as
        // expired.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd out{fd, POLLOUT, 0};
        // The poll result is not checked, because the next write shows whether room came.
        poll(&out, 1, static_cast<int>(left.count()));
    }
    return true;
}

} // namespace support
