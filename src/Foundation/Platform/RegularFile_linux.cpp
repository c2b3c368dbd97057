#include "Foundation/Platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "Foundation/Platform/EintrRetry.h"

namespace platform {

namespace {

// Clears O_NONBLOCK, so the caller gets an ordinary descriptor; reads and writes of a regular
// file do not depend on it.
ScopedFd blocking(ScopedFd fd)
{
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
        return ScopedFd();
    }
    return fd;
}

// Without /proc: by the path again, never blocking, and only while it names the file checked.
// `flags`: the access mode, and O_NOFOLLOW where a link must not be followed.
ScopedFd reopenByPath(const std::string &path, int flags, const struct stat &checked)
{
    ScopedFd fd(retryOnEintr(
        [&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!fd.isValid()) {
        return fd;
    }
    struct stat reopened = {};
    if (::fstat(fd.get(), &reopened) != 0 || reopened.st_dev != checked.st_dev ||
        reopened.st_ino != checked.st_ino) {
        errno = EINVAL;
        return ScopedFd();
    }
    return blocking(std::move(fd));
}

// The regular file at `path`, checked, then opened with `flags` as reopenByPath takes them.
ScopedFd openCheckedRegularFile(const std::string &path, int flags, std::uint64_t maxBytes,
                                int *error)
{
    const auto fail = [error](int code) {
        if (error) {
            *error = code;
        }
        return ScopedFd();
    };
    // A path descriptor reaches the file without opening it: opening a device can itself act,
    // and opening a FIFO wakes a peer waiting for the other end.
    const ScopedFd located(retryOnEintr(
        [&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW)); }));
    if (!located.isValid()) {
        return fail(errno);
    }
    struct stat status = {};
    if (::fstat(located.get(), &status) != 0) {
        return fail(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return fail(EINVAL);
    }
    if (static_cast<std::uint64_t>(status.st_size) > maxBytes) {
        return fail(EFBIG);
    }
    // Opened again through the descriptor, not the path, so what was checked is what gets
    // opened even if the path is changed meanwhile. Opening for writing waits for a lease to
    // be broken unless it may not block.
    const int access = flags & O_ACCMODE;
    const int nonBlocking = access == O_RDONLY ? 0 : O_NONBLOCK;
    char descriptorPath[32];
    std::snprintf(descriptorPath, sizeof(descriptorPath), "/proc/self/fd/%d", located.get());
    ScopedFd fd(retryOnEintr(
        [&] { return ::open(descriptorPath, access | O_CLOEXEC | O_NOCTTY | nonBlocking); }));
    if (fd.isValid() && nonBlocking) {
        fd = blocking(std::move(fd));
    } else if (!fd.isValid() && errno == ENOENT) {
        fd = reopenByPath(path, flags, status);
    }
    if (!fd.isValid()) {
        return fail(errno);
    }
    if (error) {
        *error = 0;
    }
    return fd;
}

}  // namespace

ScopedFd openRegularFileForReading(const std::string &path, std::uint64_t maxBytes, int *error)
{
    return openCheckedRegularFile(path, O_RDONLY, maxBytes, error);
}

ScopedFd openRegularFileForWriting(const std::string &path, int *error)
{
    return openCheckedRegularFile(path, O_WRONLY | O_NOFOLLOW,
                                  std::numeric_limits<std::uint64_t>::max(), error);
}

}  // namespace platform
