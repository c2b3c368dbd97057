/*
 * Reads this process's own memory with process_vm_readv aimed at its own pid, so a bad address
 * yields a short count instead of a fault.
 */
#include "Foundation/BreakPadSDK/minidump/ProcessMemory.h"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace minidump {

std::size_t readOwnMemory(std::uint64_t address, void *out, std::size_t size)
{
    const pid_t pid = static_cast<pid_t>(syscall(SYS_getpid));
    std::size_t done = 0;
    while (done < size) {
        iovec local{static_cast<char *>(out) + done, size - done};
        iovec remote{reinterpret_cast<void *>(address + done), size - done};
        // A read that stops at an unreadable page returns the bytes before it. The next try starts
        // at that page and returns an error or 0, which ends the loop with the readable prefix.
        // EINTR retries.
        const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace minidump
