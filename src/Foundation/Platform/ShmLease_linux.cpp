#include "Foundation/Platform/ShmLease.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Foundation/Platform/EintrRetry.h"

namespace platform {

namespace {

// Where glibc's shm_open keeps its objects.
constexpr const char *kShmFolder = "/dev/shm";

std::string pathOf(const std::string &posixName)
{
    return kShmFolder + posixName;
}

std::string modeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Empty when `st` is an object of ours alone; otherwise why it is refused.
std::string refusalOf(const std::string &posixName, const struct stat &st)
{
    const std::string what = "shared-memory object " + pathOf(posixName);
    if (!S_ISREG(st.st_mode)) {
        return what + " is not a regular shared-memory object; not used";
    }
    if (st.st_uid != ::geteuid()) {
        return what + " belongs to another user (uid " + std::to_string(st.st_uid) + ", mode " +
               modeText(st.st_mode) + "), not to this user (uid " + std::to_string(::geteuid()) +
               "); not used";
    }
    if ((st.st_mode & 077) != 0) {
        return what + " grants access to group or others (mode " + modeText(st.st_mode) +
               "); not used";
    }
    return {};
}

ShmFailure failure(int error, std::string reason = {})
{
    return {error, std::move(reason)};
}

// Describes what stands at the name without opening it: a refusal, or empty when nothing is
// there or it is ours alone.
std::string refusalAtName(const std::string &posixName)
{
    struct stat st
    {
    };
    if (::lstat(pathOf(posixName).c_str(), &st) != 0) {
        return {};
    }
    return refusalOf(posixName, st);
}

}  // namespace

ShmLease ShmLease::acquire(const std::string &posixName, Mode mode, ShmFailure *out, bool *created)
{
    if (created) {
        *created = false;
    }
    ScopedFd fd;
    bool madeIt = false;
    if (mode != Mode::Open) {
        fd.reset(::shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600));
        if (fd.isValid()) {
            madeIt = true;
            ::fchmod(fd.get(), 0600);  // not narrowed by the umask
        } else if (errno != EEXIST || mode == Mode::Create) {
            const int error = errno;
            *out = failure(error, error == EEXIST ? refusalAtName(posixName) : std::string());
            return {};
        }
    }
    if (!madeIt) {
        // Looked at before it is opened, so another user's object is not even opened; checked
        // again on the descriptor below, which is what counts.
        if (std::string refusal = refusalAtName(posixName); !refusal.empty()) {
            *out = failure(EACCES, std::move(refusal));
            return {};
        }
        // O_NONBLOCK: a FIFO put at the name must not block the open.
        fd.reset(::shm_open(posixName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        if (!fd.isValid()) {
            const int error = errno;
            *out = failure(error, error == ELOOP ? "shared-memory object " + pathOf(posixName) +
                                                       " is a symbolic link; not followed"
                                                 : std::string());
            return {};
        }
    }
    struct stat st
    {
    };
    if (::fstat(fd.get(), &st) != 0) {
        *out = failure(errno);
        return {};
    }
    if (std::string refusal = refusalOf(posixName, st); !refusal.empty()) {
        *out = failure(EACCES, std::move(refusal));
        return {};
    }
    if (retryOnEintr([&] { return ::flock(fd.get(), LOCK_SH); }) != 0) {
        *out = failure(errno);
        return {};
    }
    // A stale-name sweep may have removed the name between the open and the lock.
    if (::fstat(fd.get(), &st) != 0) {
        *out = failure(errno);
        return {};
    }
    if (st.st_nlink == 0) {
        *out = failure(ENOENT);
        return {};
    }
    if (created) {
        *created = madeIt;
    }
    return ShmLease(fd.release());
}

bool ShmLease::reserve(off_t offset, off_t length, int *error) const
{
    if (length <= 0) {
        return true;
    }
    if (retryOnEintr([&] { return ::fallocate(m_fd.get(), 0, offset, length); }) != 0) {
        *error = errno;
        return false;
    }
    return true;
}

bool ShmLease::removeIfUnused(const std::string &posixName)
{
    if (!refusalAtName(posixName).empty()) {
        return false;
    }
    ScopedFd fd(::shm_open(posixName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd.isValid()) {
        return false;
    }
    struct stat st
    {
    };
    if (::fstat(fd.get(), &st) != 0 || !refusalOf(posixName, st).empty()) {
        return false;
    }
    if (retryOnEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
        return false;
    }
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) {
        return false;
    }
    return ::shm_unlink(posixName.c_str()) == 0;
}

int ShmLease::removeUnusedNames(const std::vector<std::string> &posixPrefixes)
{
    DIR *folder = ::opendir(kShmFolder);
    if (!folder) {
        return 0;
    }
    int removed = 0;
    while (const dirent *entry = ::readdir(folder)) {
        const std::string posixName = std::string("/") + entry->d_name;
        if (posixName == "/." || posixName == "/..") {
            continue;
        }
        for (const std::string &prefix : posixPrefixes) {
            if (prefix.size() > 1 && posixName.compare(0, prefix.size(), prefix) == 0) {
                removed += removeIfUnused(posixName) ? 1 : 0;
                break;
            }
        }
    }
    ::closedir(folder);
    return removed;
}

}  // namespace platform
