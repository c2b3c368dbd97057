#pragma once

#include <sys/types.h>

#include "Foundation/Platform/ScopedFd.h"

namespace platform {

// A handle on one process (a pidfd). Once opened it keeps naming that very process: a process
// id that the kernel hands to a new process later never makes it look alive again.
// Not copyable; movable. Closing never throws.
class ProcessHandle
{
public:
    ProcessHandle() = default;

    // Opens `pid`. On failure (no such process, no permission, no pidfd support) the handle is
    // invalid and error() holds the errno.
    static ProcessHandle open(pid_t pid);

    bool isValid() const { return m_fd.isValid(); }
    pid_t pid() const { return m_pid; }
    // The pidfd, readable (poll) when the process has ended; -1 when invalid.
    int fd() const { return m_fd.get(); }
    int error() const { return m_error; }

    // True once the process has ended (a zombie not yet reaped counts as ended). An invalid
    // handle never reports an end: it names no process.
    bool hasExited() const;

    // Waits until the process ends: `timeoutMs` 0 only looks, a negative value waits without
    // limit. True when it has ended; false on timeout or on an invalid handle.
    bool waitForExit(int timeoutMs) const;

    void reset();

private:
    ScopedFd m_fd;
    pid_t m_pid = -1;
    int m_error = 0;
};

}  // namespace platform
