/*
 * Wraps a Linux pidfd. open gets it through the raw pidfd_open system call, and waiting polls it
 * for readability, which the kernel gives when the process ends. After an EINTR, the wait is
 * retried with only the time that is left.
 */
#include "Foundation/Platform/ProcessHandle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "Foundation/Platform/EintrRetry.h"

namespace platform {

ProcessHandle ProcessHandle::open(pid_t pid)
{
    ProcessHandle handle;
    if (pid <= 0) {
        handle.m_error = EINVAL;
        return handle;
    }
    // Called through syscall with flags 0. On failure, the errno is kept in the handle.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        handle.m_error = errno;
        return handle;
    }
    handle.m_fd.reset(fd);
    handle.m_pid = pid;
    return handle;
}

bool ProcessHandle::hasExited() const
{
    return waitForExit(0);
}

bool ProcessHandle::waitForExit(int timeoutMs) const
{
    if (!isValid()) {
        return false;
    }
    using Clock = std::chrono::steady_clock;
    // With a negative timeout the deadline is never read, and poll gets -1.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            // Rounded up, so 0.4 ms left gives a 1 ms poll instead of an early zero-timeout look.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{m_fd.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r > 0) {
            return true;
        }
        if (r == 0) {
            return false;
        }
        // Only EINTR loops; any other poll error reports no exit.
        if (errno != EINTR) {
            return false;
        }
    }
}

void ProcessHandle::reset()
{
    m_fd.reset();
    m_pid = -1;
    m_error = 0;
}

}  // namespace platform
