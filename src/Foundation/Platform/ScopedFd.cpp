#include "Foundation/Platform/ScopedFd.h"

#include <unistd.h>

namespace platform {

ScopedFd::~ScopedFd()
{
    reset();
}

ScopedFd &ScopedFd::operator=(ScopedFd &&other) noexcept
{
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

void ScopedFd::reset(int fd)
{
    if (m_fd >= 0) {
        // Not retried on EINTR: on Linux the descriptor is released even then.
        ::close(m_fd);
    }
    m_fd = fd;
}

int ScopedFd::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

}  // namespace platform
