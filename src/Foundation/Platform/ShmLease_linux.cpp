#include "Foundation/Platform/ShmLease.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Foundation/Platform/EintrRetry.h"
#include "Foundation/Platform/ShmName.h"
#include "Foundation/Platform/ShmUnlinkList.h"

namespace platform {

namespace {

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

// Empty when `st` may be removed once nobody holds it: a regular shared-memory object of the
// effective user, whatever its mode (an older build, or a umask, may have left it readable by
// others; being ours, it is still ours to clear). Otherwise why it is left alone.
std::string removalRefusalOf(const std::string &posixName, const struct stat &st)
{
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return refusalOf(posixName, st);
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

// A new object that no name shows yet, owner-only and already marked, put in place at
// `posixName` only if nothing is there: the name is never visible unmarked, so no sweep can
// take it for a leftover. Invalid on failure, with *error EEXIST when the name is taken and
// EOPNOTSUPP when /dev/shm cannot make unnamed objects (the caller then creates by name).
// The object is on the unlink list before its name appears; *listed tells it.
ScopedFd createMarked(const std::string &posixName, int *error, struct stat *object, bool *listed)
{
    *listed = false;
    ScopedFd fd(::open(kShmFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.isValid()) {
        // EISDIR and EINVAL are how kernels and filesystems without O_TMPFILE answer.
        *error = errno == EISDIR || errno == EINVAL ? EOPNOTSUPP : errno;
        return {};
    }
    ::fchmod(fd.get(), 0600);  // not narrowed by the umask
    if (retryOnEintr([&] { return ::flock(fd.get(), LOCK_SH); }) != 0 ||
        ::fstat(fd.get(), object) != 0) {
        *error = errno;
        return {};
    }
    const bool added = ShmUnlinkList::add(posixName, object->st_dev, object->st_ino);
    // linkat through /proc needs no privilege (AT_EMPTY_PATH would) and never replaces a name.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, pathOf(posixName).c_str(), AT_SYMLINK_FOLLOW) !=
        0) {
        *error = errno == ENOENT ? EOPNOTSUPP : errno;  // ENOENT: no /proc
        if (added) {
            ShmUnlinkList::remove(posixName, object->st_dev, object->st_ino);
        }
        return {};
    }
    *listed = added;
    return fd;
}

// Process-wide: the errno of the first reservation that /dev/shm could not make for want of
// support (not of memory), 0 while there was none, -1 once reported.
std::atomic<int> s_unsupportedReservation{0};

std::atomic<ShmLease::PauseForTesting> s_pauseBeforeRemovalForTesting{nullptr};

// How long removeLeftover waits for a removal that another process has begun.
constexpr auto kRemovalPatience = std::chrono::milliseconds(1000);

bool isShortage(int error)
{
    return error == ENOSPC || error == ENOMEM || error == EDQUOT;
}

}  // namespace

ShmLease ShmLease::acquire(const std::string &posixName, Mode mode, ShmFailure *out, bool *created)
{
    if (created) {
        *created = false;
    }
    ScopedFd fd;
    // Takes what this call lists off the unlink list again on every failure below.
    ShmLease lease;
    lease.m_posixName = posixName;
    bool madeIt = false;
    if (mode != Mode::Open) {
        int createError = 0;
        struct stat object
        {
        };
        bool listed = false;
        fd = createMarked(posixName, &createError, &object, &listed);
        if (!fd.isValid() && createError != EOPNOTSUPP) {
            errno = createError;
        } else if (!fd.isValid()) {
            // Visible before it is marked: a sweep may take it in that moment, and the mark
            // check below then tells the caller to try again. Listed by name alone until its
            // object is known: should the name turn out to be taken, an abrupt end in that
            // instant would remove the other object's name.
            const bool byName = ShmUnlinkList::add(posixName);
            fd.reset(::shm_open(posixName.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            const int openError = errno;
            if (fd.isValid()) {
                ::fchmod(fd.get(), 0600);  // not narrowed by the umask
                listed = ::fstat(fd.get(), &object) == 0 &&
                         ShmUnlinkList::add(posixName, object.st_dev, object.st_ino);
            }
            if (byName) {
                ShmUnlinkList::remove(posixName);
            }
            errno = openError;
        }
        if (listed) {
            lease.m_listedDevice = object.st_dev;
            lease.m_listedInode = object.st_ino;
        }
        if (fd.isValid()) {
            madeIt = true;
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
    lease.m_fd = std::move(fd);
    return lease;
}

ShmLease::~ShmLease()
{
    unlist();
}

ShmLease::ShmLease(ShmLease &&other) noexcept
    : m_fd(std::move(other.m_fd)),
      m_posixName(std::move(other.m_posixName)),
      m_listedDevice(other.m_listedDevice),
      m_listedInode(other.m_listedInode)
{
    other.m_listedDevice = 0;
    other.m_listedInode = 0;
}

ShmLease &ShmLease::operator=(ShmLease &&other) noexcept
{
    if (this != &other) {
        unlist();
        m_fd = std::move(other.m_fd);
        m_posixName = std::move(other.m_posixName);
        m_listedDevice = other.m_listedDevice;
        m_listedInode = other.m_listedInode;
        other.m_listedDevice = 0;
        other.m_listedInode = 0;
    }
    return *this;
}

void ShmLease::reset()
{
    m_fd.reset();
    unlist();
}

void ShmLease::release()
{
    const bool held = m_fd.isValid();
    m_fd.reset();
    if (held) {
        if (const PauseForTesting pause = s_pauseBeforeRemovalForTesting.load()) {
            pause(m_posixName.c_str());
        }
        removeIfUnused(m_posixName);
    }
    unlist();
}

void ShmLease::setPauseBeforeRemovalForTesting(PauseForTesting pause)
{
    s_pauseBeforeRemovalForTesting.store(pause);
}

void ShmLease::unlist()
{
    if (m_listedInode != 0) {
        ShmUnlinkList::remove(m_posixName, m_listedDevice, m_listedInode);
        m_listedDevice = 0;
        m_listedInode = 0;
    }
}

bool ShmLease::reserve(off_t offset, off_t length, int *error) const
{
    if (length <= 0) {
        return true;
    }
    if (retryOnEintr([&] { return ::fallocate(m_fd.get(), 0, offset, length); }) == 0) {
        return true;
    }
    const int failed = errno;
    if (isShortage(failed)) {
        *error = failed;
        return false;
    }
    // This /dev/shm cannot reserve (ramfs, some container filesystems): pages are backed when
    // first touched instead. Only the size fallocate would have given is still needed.
    int none = 0;
    s_unsupportedReservation.compare_exchange_strong(none, failed);
    struct stat st
    {
    };
    if (::fstat(m_fd.get(), &st) != 0) {
        *error = errno;
        return false;
    }
    if (st.st_size < offset + length &&
        retryOnEintr([&] { return ::ftruncate(m_fd.get(), offset + length); }) != 0) {
        *error = errno;
        return false;
    }
    return true;
}

int ShmLease::takeUnsupportedReservation()
{
    int seen = s_unsupportedReservation.load();
    while (seen > 0 && !s_unsupportedReservation.compare_exchange_weak(seen, -1)) {
    }
    return seen > 0 ? seen : 0;
}

bool ShmLease::removeIfUnused(const std::string &posixName)
{
    const std::string path = pathOf(posixName);
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0 || !removalRefusalOf(posixName, st).empty()) {
        return false;
    }
    // Opened only to take the mark; an object of ours that its mode does not let us read is
    // still opened for writing.
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isValid() && errno == EACCES) {
        fd.reset(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    if (!fd.isValid()) {
        return false;
    }
    if (::fstat(fd.get(), &st) != 0 || !removalRefusalOf(posixName, st).empty()) {
        return false;
    }
    if (retryOnEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
        return false;
    }
    // Only while the name still shows the very object now locked: no holder can then take a
    // mark on it, and no other name can be put in its place (creation never replaces a name).
    struct stat atName
    {
    };
    if (::lstat(path.c_str(), &atName) != 0 || atName.st_dev != st.st_dev ||
        atName.st_ino != st.st_ino) {
        return false;
    }
    return ::shm_unlink(posixName.c_str()) == 0;
}

bool ShmLease::removeLeftover(const std::string &posixName)
{
    const std::string path = pathOf(posixName);
    const auto deadline = std::chrono::steady_clock::now() + kRemovalPatience;
    for (;;) {
        if (removeIfUnused(posixName)) {
            return true;
        }
        struct stat st
        {
        };
        if (::lstat(path.c_str(), &st) != 0) {
            return errno == ENOENT;
        }
        if (!removalRefusalOf(posixName, st).empty()) {
            return false;
        }
        ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.isValid()) {
            return errno == ENOENT;
        }
        // A shared mark is refused only while someone holds the exclusive one: a removal in
        // progress (another runner's sweep, a last holder letting go). A live holder's own
        // shared mark does not stand in the way, and means the name is not a leftover.
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK ||
            std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
