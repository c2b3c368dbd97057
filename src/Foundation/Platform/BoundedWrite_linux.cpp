#include "Foundation/Platform/BoundedWrite.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "Foundation/Platform/EintrRetry.h"

namespace platform {

BoundedWriter::BoundedWriter(int fd, std::chrono::steady_clock::time_point deadline)
    : m_fd(fd), m_deadline(deadline)
{
    struct stat st = {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        m_givenUp = true;
        return;
    }
    // Reopening a file would lose its offset; and a file never keeps a writer waiting.
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        m_kind = Kind::File;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        m_kind = Kind::Socket;
        return;
    }
    // Opening the descriptor's /proc link opens the same pipe or device anew, in a description
    // whose O_NONBLOCK concerns nobody else.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    m_own.reset(::open(link.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    const int openError = errno;
    if (m_own.isValid()) {
        m_fd = m_own.get();
        m_kind = Kind::Own;
    } else if (openError == ENXIO && S_ISFIFO(st.st_mode)) {
        m_givenUp = true;  // no reader left: nothing written could ever be read
    }
    // Otherwise (no /proc, no permission): Polled.
}

bool BoundedWriter::waitForRoom()
{
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    pollfd p{m_fd, POLLOUT, 0};
    const int ready = retryOnEintr([&] { return ::poll(&p, 1, static_cast<int>(left.count())); });
    return ready == 1 && (p.revents & POLLOUT);
}

bool BoundedWriter::write(const char *data, std::size_t size)
{
    while (!m_givenUp && size > 0) {
        ssize_t n = 0;
        switch (m_kind) {
            case Kind::File:
            case Kind::Own:
                n = retryOnEintr([&] { return ::write(m_fd, data, size); });
                break;
            case Kind::Socket:
                n = retryOnEintr(
                    [&] { return ::send(m_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL); });
                break;
            case Kind::Polled:
                // After POLLOUT a pipe takes PIPE_BUF bytes without waiting (unless another
                // writer fills it first: the reason to prefer a description of our own).
                if (!waitForRoom()) {
                    n = -2;
                    break;
                }
                n = retryOnEintr(
                    [&] { return ::write(m_fd, data, std::min<std::size_t>(size, PIPE_BUF)); });
                break;
        }
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        const bool full = n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (full && (m_kind == Kind::Polled || (m_kind != Kind::File && waitForRoom()))) {
            continue;
        }
        break;  // no room in time, or the reader is gone, or the stream is broken
    }
    if (size > 0) {
        m_givenUp = true;
        ++m_dropped;
        return false;
    }
    return true;
}

}  // namespace platform
