#include "Foundation/Platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "Foundation/Platform/EintrRetry.h"

namespace platform {

ScopedFd openRegularFileForReading(const std::string &path, std::uint64_t maxBytes, int *error)
{
    const auto fail = [error](int code) {
        if (error) {
            *error = code;
        }
        return ScopedFd();
    };
    ScopedFd fd(retryOnEintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); }));
    if (!fd.isValid()) {
        return fail(errno);
    }
    struct stat status = {};
    if (::fstat(fd.get(), &status) != 0) {
        return fail(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return fail(EINVAL);
    }
    if (static_cast<std::uint64_t>(status.st_size) > maxBytes) {
        return fail(EFBIG);
    }
    // Reads of a regular file do not depend on the flag; cleared so the caller gets an ordinary
    // descriptor.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
        return fail(errno);
    }
    if (error) {
        *error = 0;
    }
    return fd;
}

}  // namespace platform
