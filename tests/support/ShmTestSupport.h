#pragma once

// Shared-memory situations that only root can stage: another user's object at one of our
// names, and a /dev/shm that is nearly full.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace testsupport {

// Empty when this process can stage them (it runs as root); otherwise why not, for a skip.
std::string rootOnlyReason();

// An object that another user (uid and gid 65534) puts at a /dev/shm name before us, made by a
// child process that drops to that user; removed again when this object goes.
class ForeignShmObject
{
public:
    // `posixName` with its leading "/"; `mode` as the other user sets it.
    ForeignShmObject(const std::string &posixName, mode_t mode);
    ~ForeignShmObject();
    ForeignShmObject(const ForeignShmObject &) = delete;
    ForeignShmObject &operator=(const ForeignShmObject &) = delete;

    static constexpr uid_t kOwner = 65534;

    bool isValid() const { return m_valid; }
    // True while the object is still exactly as its owner left it: the same file, owner, mode,
    // size, times and content.
    bool untouched() const;

private:
    std::string m_path;
    bool m_valid = false;
    struct stat m_made
    {
    };
};

// Runs `body` on a thread of its own inside a private mount namespace whose /dev/shm is a new
// tmpfs of `bytes` (rounded to pages); processes started from that thread share it, and it
// vanishes with them. Empty when `body` ran; otherwise why it could not.
std::string runWithPrivateShm(std::size_t bytes, const std::function<void()> &body);

// The same with a /dev/shm on ramfs: a filesystem that cannot reserve space (fallocate fails
// with EOPNOTSUPP) and has no size limit.
std::string runWithRamfsShm(const std::function<void()> &body);

// Free bytes of the /dev/shm that the calling thread sees.
std::size_t freeShmBytes();

}  // namespace testsupport
