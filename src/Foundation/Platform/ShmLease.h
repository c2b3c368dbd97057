#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "Foundation/Platform/ScopedFd.h"

namespace platform {

// Why a shared-memory object could not be had: the errno and, when there is more to say than
// the errno can (whose object stands at the name, for example), a text for the log line.
struct ShmFailure
{
    int error = 0;
    std::string reason;
};

// A live holder's descriptor of one named shared-memory object, and its mark on it: a shared
// advisory lock (flock), held for as long as the holder is attached and dropped by the kernel
// when the holder dies. A name whose object nobody marks is a dead session's leftover.
//
// An object found at a name is used only when it is ours alone: a regular shared-memory object
// owned by the effective user that grants nothing to group or others. Anything else (another
// user's object, a link, a FIFO, an object others may read) is refused without being touched:
// no lock, no write, no removal. Another user can always take a name first; they never get
// their object mapped by us.
class ShmLease
{
public:
    enum class Mode
    {
        Open,          // the existing object; ENOENT when there is none
        Create,        // a new object, owner-only (0600); EEXIST when the name is taken
        CreateOrOpen,  // a new object, or the existing one
    };

    ShmLease() = default;
    ~ShmLease();
    ShmLease(ShmLease &&other) noexcept;
    ShmLease &operator=(ShmLease &&other) noexcept;

    // Opens (read-write) or creates the object `posixName` (a legal name, see posixShmName),
    // checks that it is ours alone and marks it. A created object is marked before its name
    // appears, where /dev/shm can make unnamed objects (tmpfs and ramfs can). On failure the lease
    // is not valid and *failure says why; ENOENT also when the name vanished before the mark was
    // taken (a creator may simply try again). *created tells whether this call made the object.
    //
    // A name this call creates is on the process's ShmUnlinkList from before it can be seen
    // until release() has tried to remove it, so that an abrupt end at any moment between
    // (a crash, a second termination signal) removes it too.
    static ShmLease acquire(const std::string &posixName, Mode mode, ShmFailure *failure,
                            bool *created = nullptr);

    bool isValid() const { return m_fd.isValid(); }
    int fd() const { return m_fd.get(); }
    // Drops the mark and leaves the name as it is, off the unlink list: what a holder that died
    // leaves behind.
    void reset();
    // Drops the mark, removes the name when no live process marks the object any more (as a
    // Windows object vanishes with its last handle), and only then takes it off the unlink list.
    void release();

    // Reserves the object's bytes [offset, offset + length), growing the object when they
    // reach past its end, so that writing them through a mapping can never fault for want of
    // memory (a sparse tmpfs page that cannot be backed raises SIGBUS, even on a read). False
    // with the errno in *error only when memory is short: ENOSPC (/dev/shm is full), ENOMEM,
    // EDQUOT. Where /dev/shm cannot reserve at all (ramfs: EOPNOTSUPP) the object is only
    // grown and the call succeeds; pages are then backed when first touched, and
    // takeUnsupportedReservation tells.
    bool reserve(off_t offset, off_t length, int *error) const;

    // The errno of the first reservation in this process that /dev/shm could not make for
    // want of support, the first time it is asked after one; 0 otherwise. For a warning that
    // is given once.
    static int takeUnsupportedReservation();

    // Removes `posixName` when it is a shared-memory object of this user, whatever its mode,
    // and no live process marks it. True when it removed it; false when the name is absent,
    // still held, or not ours (another user's, a link, a FIFO).
    static bool removeIfUnused(const std::string &posixName);

    // Clears the way for creating `posixName`: removes it as removeIfUnused does, and waits
    // (up to a second) for a removal that another process has begun, as when several runners
    // sweep the same leftovers at once. True when the name is free; false when a live process
    // holds it or it is not ours.
    static bool removeLeftover(const std::string &posixName);

    // Removes every name in /dev/shm that begins with one of `posixPrefixes` (each with its
    // leading "/") and that removeIfUnused would remove: what holders killed without a chance
    // to clean up left behind. Returns how many names went.
    static int removeUnusedNames(const std::vector<std::string> &posixPrefixes);

    // For tests only. Called by release() with the name once the mark is dropped, before the
    // name's removal is tried; null for none.
    using PauseForTesting = void (*)(const char *posixName);
    static void setPauseBeforeRemovalForTesting(PauseForTesting pause);

private:
    void unlist();

    ScopedFd m_fd;
    std::string m_posixName;
    // The object listed on the unlink list under m_posixName; inode 0: none.
    dev_t m_listedDevice = 0;
    ino_t m_listedInode = 0;
};

}  // namespace platform
