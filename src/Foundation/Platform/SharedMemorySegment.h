#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/interprocess/indexes/iset_index.hpp>
#include <boost/interprocess/managed_external_buffer.hpp>
#include <boost/interprocess/mem_algo/rbtree_best_fit.hpp>
#include <boost/interprocess/sync/mutex_family.hpp>

#include "Foundation/Platform/ShmLease.h"

namespace platform {

// Boost's segment manager as managed_shared_memory has it (named objects, a process-shared
// lock around its bookkeeping), laid over a mapping this layer made itself.
using ManagedSegmentMemory = boost::interprocess::basic_managed_external_buffer<
    char, boost::interprocess::rbtree_best_fit<boost::interprocess::mutex_family>,
    boost::interprocess::iset_index>;

// One named Boost.Interprocess managed segment in POSIX shared memory, owner-only (0600),
// marked as held (ShmLease) for as long as this object lives. While any live process holds a
// segment, `create` of its name fails; the name of a segment nobody holds any more is a
// leftover that `removeIfUnused` clears. An object at the name that is not ours alone is
// refused untouched (see ShmLease).
//
// The segment is mapped from the very descriptor whose owner was checked, and nothing is ever
// written where tmpfs has not reserved the space: a write (or even a read) of a sparse page
// that /dev/shm cannot back raises SIGBUS. A Reserved segment is backed in full when created;
// a Sparse one only where the segment's own bookkeeping lies (its first and last page), and
// its user reserves each range with `reserve` before touching it.
//
// Failures throw boost::interprocess::interprocess_exception, as Boost's own segments do, with
// a text that says why (the system's text for the errno, or whose object stands at the name).
// Construction is in place; the object is neither copied nor moved.
class SharedMemorySegment
{
public:
    enum class Backing
    {
        Reserved,
        Sparse
    };

    // A new segment of `size` bytes; fails when the name exists or, with ENOSPC, when /dev/shm
    // cannot back what `backing` reserves.
    static std::unique_ptr<SharedMemorySegment> create(const std::string &name, std::size_t size,
                                                       Backing backing = Backing::Reserved);
    // The existing segment of that name; fails when there is none.
    static std::unique_ptr<SharedMemorySegment> open(const std::string &name);

    // Removes the name when no live process holds its segment (a dead session's leftover, or
    // one that every holder has released). Never throws; touches nothing for a name the OS
    // could not take, or for an object that is not ours alone. True when a name was removed.
    static bool removeIfUnused(const std::string &name);

    // Unmaps, and removes the name when no other live process holds the segment any more (as a
    // Windows mapping vanishes with its last handle).
    ~SharedMemorySegment();
    SharedMemorySegment(const SharedMemorySegment &) = delete;
    SharedMemorySegment &operator=(const SharedMemorySegment &) = delete;

    ManagedSegmentMemory &memory() { return m_memory; }

    // Reserves the bytes behind [at, at + size), which must lie inside this segment's mapping,
    // so that they can be written and read without a fault. False with the errno in *error
    // (ENOSPC: /dev/shm is full; EINVAL: the range leaves the segment).
    bool reserve(const void *at, std::size_t size, int *error) const;

    // Sets [data, data + size) inside a shared mapping to zero. Whole pages are handed back to
    // the OS (they read as zero and take no memory until written); only partial pages at the
    // two ends are written.
    static void zeroFill(void *data, std::size_t size);
    const std::string &name() const { return m_name; }

private:
    SharedMemorySegment() = default;

    std::string m_name;
    ShmLease m_lease;
    void *m_mapping = nullptr;
    std::size_t m_mappingSize = 0;
    ManagedSegmentMemory m_memory;
};

}  // namespace platform
