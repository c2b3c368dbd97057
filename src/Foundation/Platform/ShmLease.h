#pragma once

#include <string>

#include "Foundation/Platform/ScopedFd.h"

namespace platform {

// A live holder's mark on a named shared-memory object: a shared advisory lock (flock) on a
// descriptor of that object, held for as long as the holder is attached and dropped by the
// kernel when the holder dies. A name whose object nobody marks is a dead session's leftover.
class ShmLease
{
public:
    ShmLease() = default;

    // Marks the object that `name` (a legal name, see posixShmName) refers to now. Fails with an
    // errno (ENOENT when the name vanished before the mark was taken).
    static ShmLease take(const std::string &posixName, int *error);

    bool isValid() const { return m_fd.isValid(); }
    int fd() const { return m_fd.get(); }
    void reset() { m_fd.reset(); }

    // Removes `posixName` when no live process marks its object. True when it removed it;
    // false when the name is absent or still held.
    static bool removeIfUnused(const std::string &posixName);

private:
    explicit ShmLease(int fd) : m_fd(fd) {}
    ScopedFd m_fd;
};

}  // namespace platform
