#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/interprocess/managed_shared_memory.hpp>

#include "Foundation/Platform/ShmLease.h"

namespace platform {

// One named Boost.Interprocess managed segment in POSIX shared memory, owner-only (0600),
// marked as held (ShmLease) for as long as this object lives. While any live process holds a
// segment, `create` of its name fails; the name of a segment nobody holds any more is a
// leftover that `removeIfUnused` clears.
//
// Failures throw boost::interprocess::interprocess_exception, as Boost's own segments do, with
// the system's text for the errno (a name the OS cannot take fails with "Invalid argument").
// Construction is in place; the object is neither copied nor moved.
class SharedMemorySegment
{
public:
    // A new segment of `size` bytes; fails when the name exists.
    static std::unique_ptr<SharedMemorySegment> create(const std::string &name, std::size_t size);
    // The existing segment of that name; fails when there is none.
    static std::unique_ptr<SharedMemorySegment> open(const std::string &name);

    // Removes the name when no live process holds its segment (a dead session's leftover, or
    // one that every holder has released). Never throws; touches nothing for a name the OS
    // could not take. True when a name was removed.
    static bool removeIfUnused(const std::string &name);

    // Unmaps, and removes the name when no other live process holds the segment any more (as a
    // Windows mapping vanishes with its last handle).
    ~SharedMemorySegment();
    SharedMemorySegment(const SharedMemorySegment &) = delete;
    SharedMemorySegment &operator=(const SharedMemorySegment &) = delete;

    boost::interprocess::managed_shared_memory &memory() { return m_memory; }

    // Sets [data, data + size) inside a shared mapping to zero. Whole pages are handed back to
    // the OS (they read as zero and take no memory until written); only partial pages at the
    // two ends are written.
    static void zeroFill(void *data, std::size_t size);
    const std::string &name() const { return m_name; }

private:
    SharedMemorySegment() = default;

    std::string m_name;
    ShmLease m_lease;
    boost::interprocess::managed_shared_memory m_memory;
};

}  // namespace platform
