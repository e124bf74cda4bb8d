/*
 * Keeps one memfd per MemoryFile, made on the first write and opened by others through its
 * /proc/self/fd path.
 */
#include "fuzz_input.h"

#include <sys/mman.h>
#include <unistd.h>

bool memory_file_write(MemoryFile& file, const char* tag, const uint8_t* data, size_t size) {
    if (file.fd < 0) {
        file.fd = memfd_create(tag, 0);
        if (file.fd < 0) return false;
        file.path = "/proc/self/fd/" + std::to_string(file.fd);
    }
    // Truncating first drops any longer earlier input's tail; pwrite then loops over short writes.
    if (ftruncate(file.fd, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(file.fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
