#include "Foundation/Platform/ShmLease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include "Foundation/Platform/EintrRetry.h"

namespace platform {

ShmLease ShmLease::take(const std::string &posixName, int *error)
{
    ScopedFd fd(::shm_open(posixName.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!fd.isValid()) {
        *error = errno;
        return {};
    }
    if (retryOnEintr([&] { return ::flock(fd.get(), LOCK_SH); }) != 0) {
        *error = errno;
        return {};
    }
    // A stale-name sweep may have removed the name between the open and the lock.
    struct stat st
    {
    };
    if (::fstat(fd.get(), &st) != 0) {
        *error = errno;
        return {};
    }
    if (st.st_nlink == 0) {
        *error = ENOENT;
        return {};
    }
    return ShmLease(fd.release());
}

bool ShmLease::removeIfUnused(const std::string &posixName)
{
    ScopedFd fd(::shm_open(posixName.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!fd.isValid()) {
        return false;
    }
    if (retryOnEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
        return false;
    }
    struct stat st
    {
    };
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) {
        return false;
    }
    return ::shm_unlink(posixName.c_str()) == 0;
}

}  // namespace platform
