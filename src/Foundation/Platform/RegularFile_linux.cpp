#include "Foundation/Platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "Foundation/Platform/EintrRetry.h"

namespace platform {

namespace {

// Without /proc: by the path again, never blocking, and only while it names the file checked.
ScopedFd reopenByPath(const std::string &path, const struct stat &checked)
{
    ScopedFd fd(retryOnEintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!fd.isValid()) {
        return fd;
    }
    struct stat reopened = {};
    if (::fstat(fd.get(), &reopened) != 0 || reopened.st_dev != checked.st_dev ||
        reopened.st_ino != checked.st_ino) {
        errno = EINVAL;
        return ScopedFd();
    }
    // Reads of a regular file do not depend on the flag; cleared so the caller gets an
    // ordinary descriptor.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
        return ScopedFd();
    }
    return fd;
}

}  // namespace

ScopedFd openRegularFileForReading(const std::string &path, std::uint64_t maxBytes, int *error)
{
    const auto fail = [error](int code) {
        if (error) {
            *error = code;
        }
        return ScopedFd();
    };
    // A path descriptor reaches the file without opening it: opening a device can itself act,
    // and opening a FIFO wakes a writer waiting for a reader.
    const ScopedFd located(retryOnEintr([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); }));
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
    // Opened again through the descriptor, not the path, so what was checked is what gets read
    // even if the path is changed meanwhile.
    char descriptorPath[32];
    std::snprintf(descriptorPath, sizeof(descriptorPath), "/proc/self/fd/%d", located.get());
    ScopedFd fd(
        retryOnEintr([&] { return ::open(descriptorPath, O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (!fd.isValid() && errno == ENOENT) {
        fd = reopenByPath(path, status);
    }
    if (!fd.isValid()) {
        return fail(errno);
    }
    if (error) {
        *error = 0;
    }
    return fd;
}

}  // namespace platform
