#pragma once

#include <cerrno>

namespace platform {

// Repeats a system call while it fails with EINTR; returns its last result (errno intact).
template <typename Call>
auto retryOnEintr(Call &&call) -> decltype(call())
{
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

}  // namespace platform
