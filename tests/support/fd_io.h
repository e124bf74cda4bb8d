// Writing to pipes, sockets and pseudo-terminals that may be full.
#pragma once

#include <cstddef>

namespace support {

// Writes every byte, waiting while the descriptor cannot take more; false
// when the other side is gone, on another error, or past the bound (seconds).
// The bound holds for a descriptor that does not block (O_NONBLOCK); on one
// that blocks, a write waits as the system lets it.
bool write_all(int fd, const void* data, size_t size, double bound_s);

} // namespace support
