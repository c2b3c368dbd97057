/*
 * Stages shared-memory cases that only root can set up. A forked child switches to another user
 * and creates a named object under /dev/shm. A worker thread mounts a fresh tmpfs or ramfs at
 * /dev/shm inside its own mount namespace. ForeignShmObject records the object's stat data right
 * after creation, so untouched() can later tell whether it was changed, replaced or rewritten.
 */
#include "ShmTestSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace testsupport {

namespace {

constexpr const char kContent[] = "not yours";

std::string readAll(const std::string &path)
{
    // O_NOFOLLOW refuses a symlink put in the object's place, and O_NONBLOCK keeps a FIFO from
    // blocking the open. Either way the text no longer matches.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string text(64, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

bool sameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::string rootOnlyReason()
{
    if (::geteuid() == 0) {
        return {};
    }
    return "needs root to act as another user and to mount a private /dev/shm (running as uid " +
           std::to_string(::geteuid()) + ")";
}

ForeignShmObject::ForeignShmObject(const std::string &posixName, mode_t mode)
    : m_path("/dev/shm" + posixName)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is dropped first, because once the uid is no longer root, setgid would be
        // refused.
        if (::setgid(kOwner) != 0 || ::setuid(kOwner) != 0) {
            ::_exit(2);
        }
        ::umask(0);
        // With the umask cleared, the object gets exactly `mode`. O_EXCL makes the child fail if
        // the name already exists.
        const int fd = ::shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        if (fd < 0 || ::write(fd, kContent, sizeof kContent) != sizeof kContent) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    // Valid only when the child exited with 0 and the object can be stat'ed. The snapshot taken
    // here is what untouched() compares against.
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0 && ::lstat(m_path.c_str(), &m_made) == 0) {
        m_valid = true;
    }
}

ForeignShmObject::~ForeignShmObject()
{
    // Only an object this instance saw created is removed, so a failed setup leaves a same-named
    // object in place.
    if (m_valid) {
        ::unlink(m_path.c_str());
    }
}

bool ForeignShmObject::untouched() const
{
    struct stat now
    {
    };
    return m_valid && ::lstat(m_path.c_str(), &now) == 0 && now.st_ino == m_made.st_ino &&
           now.st_uid == m_made.st_uid && now.st_gid == m_made.st_gid &&
           now.st_mode == m_made.st_mode && now.st_size == m_made.st_size &&
           sameTime(now.st_mtim, m_made.st_mtim) && sameTime(now.st_ctim, m_made.st_ctim) &&
           readAll(m_path) == std::string(kContent, sizeof kContent);
}

namespace {

std::string runWithShmOf(const char *fileSystem, const std::string &options,
                         const std::function<void()> &body)
{
    if (std::string reason = rootOnlyReason(); !reason.empty()) {
        return reason;
    }
    std::string failure;
    // A mount namespace belongs to a thread (and what it starts), so the rest of the test
    // process keeps the real /dev/shm.
    std::thread worker([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            failure = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        // Without making / private, the new mount below could propagate back to the namespace the
        // rest of the process uses.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failure = std::string("making / private: ") + std::strerror(errno);
            return;
        }
        if (::mount(fileSystem, "/dev/shm", fileSystem, MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            failure =
                std::string("mounting a ") + fileSystem + " on /dev/shm: " + std::strerror(errno);
            return;
        }
        body();
    });
    // Joined before `failure` is read, since the thread writes it by reference.
    worker.join();
    return failure;
}

}  // namespace

std::string runWithPrivateShm(std::size_t bytes, const std::function<void()> &body)
{
    // For example, 1048576 bytes give the options "size=1048576,mode=1777".
    return runWithShmOf("tmpfs", "size=" + std::to_string(bytes) + ",mode=1777", body);
}

std::string runWithRamfsShm(const std::function<void()> &body)
{
    return runWithShmOf("ramfs", "mode=1777", body);
}

std::size_t freeShmBytes()
{
    struct statvfs fs
    {
    };
    if (::statvfs("/dev/shm", &fs) != 0) {
        return 0;
    }
    // Blocks available to unprivileged users times the fragment size: 1000 blocks of 4096 bytes
    // give 4,096,000.
    return static_cast<std::size_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace testsupport
