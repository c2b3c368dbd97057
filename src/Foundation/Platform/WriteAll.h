#pragma once

#include <unistd.h>

#include <cstddef>

#include "Foundation/Platform/EintrRetry.h"

namespace platform {

// Writes all `size` bytes to `fd` with write(2) alone: no allocation, no lock, so it is safe
// where another thread may hold the stdio lock (a crash report). False when a write fails.
inline bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = retryOnEintr([&] { return ::write(fd, data, size); });
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace platform
