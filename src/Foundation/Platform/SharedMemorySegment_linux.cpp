#include "Foundation/Platform/SharedMemorySegment.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include <boost/interprocess/detail/managed_open_or_create_impl.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "Foundation/Platform/EintrRetry.h"
#include "Foundation/Platform/ShmName.h"

namespace bip = boost::interprocess;

namespace platform {

namespace {

// The first bytes of every segment: whether its creator has finished building Boost's segment
// manager behind them. The word, its values and the manager's place are those of Boost's own
// managed_shared_memory, so the segments keep the layout they had when Boost made them.
struct SegmentHeader
{
    std::atomic<uint32_t> state;
};
constexpr uint32_t kSegmentReady = 2;  // Boost's "initialized segment"
constexpr std::size_t kHeaderSize = 16;
static_assert(sizeof(SegmentHeader) <= kHeaderSize && kHeaderSize % alignof(std::max_align_t) == 0);
static_assert(kHeaderSize ==
              bip::ipcdetail::managed_open_or_create_impl<
                  bip::shared_memory_object, ManagedSegmentMemory::memory_algorithm::Alignment,
                  true, false>::ManagedOpenOrCreateUserOffset);

// How long an opener waits for a creator that is still building the segment.
constexpr auto kCreatorPatience = std::chrono::milliseconds(1000);

[[noreturn]] void fail(int error, const std::string &reason = {})
{
    if (reason.empty()) {
        throw bip::interprocess_exception(bip::error_info(error));
    }
    throw bip::interprocess_exception(reason.c_str());
}

std::string legalNameOrThrow(const std::string &name)
{
    const std::string posix = posixShmName(name);
    if (posix.empty()) {
        // The error the OS gives for such a name, so every refused name reads alike.
        fail(posixShmNameError(name));
    }
    return posix;
}

std::size_t pageSize()
{
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

std::unique_ptr<SharedMemorySegment> SharedMemorySegment::create(const std::string &name,
                                                                 std::size_t size, Backing backing)
{
    const std::string posix = legalNameOrThrow(name);
    if (size <= kHeaderSize) {
        fail(EINVAL);
    }
    std::unique_ptr<SharedMemorySegment> segment(new SharedMemorySegment);
    segment->m_name = name;
    // Where /dev/shm cannot make unnamed objects, a new name is visible before our mark is on
    // it, and a sweep in that moment removes it. Then the name is free again: start over.
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        ShmFailure failure;
        segment->m_lease = ShmLease::acquire(posix, ShmLease::Mode::Create, &failure);
        if (segment->m_lease.isValid()) {
            break;
        }
        // A leftover at the name that a sweep elsewhere is removing right now, or that no
        // sweep has reached, does not block us either.
        const bool again =
            failure.error == ENOENT || (failure.error == EEXIST && ShmLease::removeLeftover(posix));
        if (!again || attempt == kAttempts) {
            fail(failure.error, failure.reason);
        }
    }
    // From here on the name is ours: a failure below removes it again, in the destructor.
    const int fd = segment->m_lease.fd();
    if (retryOnEintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) != 0) {
        fail(errno);
    }
    const off_t page = static_cast<off_t>(pageSize());
    const off_t total = static_cast<off_t>(size);
    int error = 0;
    // Boost writes its segment manager at the front and its end-of-segment mark at the back.
    const bool reserved = backing == Backing::Reserved
                              ? segment->m_lease.reserve(0, total, &error)
                              : segment->m_lease.reserve(0, std::min(page, total), &error) &&
                                    segment->m_lease.reserve(std::max<off_t>(0, total - page),
                                                             std::min(page, total), &error);
    if (!reserved) {
        fail(error, "cannot reserve shared memory for " + name + ": " + std::strerror(error));
    }
    void *mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        fail(errno);
    }
    segment->m_mapping = mapping;
    segment->m_mappingSize = size;
    ManagedSegmentMemory memory(bip::create_only, static_cast<char *>(mapping) + kHeaderSize,
                                size - kHeaderSize);
    segment->m_memory.swap(memory);
    static_cast<SegmentHeader *>(mapping)->state.store(kSegmentReady, std::memory_order_release);
    return segment;
}

std::unique_ptr<SharedMemorySegment> SharedMemorySegment::open(const std::string &name)
{
    const std::string posix = legalNameOrThrow(name);
    std::unique_ptr<SharedMemorySegment> segment(new SharedMemorySegment);
    segment->m_name = name;
    // Marked first, so no sweep can remove the name between the mark and the mapping.
    ShmFailure failure;
    segment->m_lease = ShmLease::acquire(posix, ShmLease::Mode::Open, &failure);
    if (!segment->m_lease.isValid()) {
        fail(failure.error, failure.reason);
    }
    const int fd = segment->m_lease.fd();
    // A creator sizes the object, reserves and builds it, and then marks it ready: wait for
    // that, within bounds (a creator that died half-way never finishes). The mark is read with
    // pread, which reads a page tmpfs has not backed as zeros instead of faulting it in.
    const auto deadline = std::chrono::steady_clock::now() + kCreatorPatience;
    struct stat st
    {
    };
    for (;;) {
        uint32_t state = 0;
        if (::fstat(fd, &st) != 0) {
            fail(errno);
        }
        if (static_cast<std::size_t>(st.st_size) > kHeaderSize &&
            retryOnEintr([&] { return ::pread(fd, &state, sizeof state, 0); }) ==
                static_cast<ssize_t>(sizeof state) &&
            state == kSegmentReady) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            fail(EINVAL, "shared memory " + name + " was never completed by its creator");
        }
        std::this_thread::yield();
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void *mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        fail(errno);
    }
    segment->m_mapping = mapping;
    segment->m_mappingSize = size;
    ManagedSegmentMemory memory(bip::open_only, static_cast<char *>(mapping) + kHeaderSize,
                                size - kHeaderSize);
    segment->m_memory.swap(memory);
    return segment;
}

bool SharedMemorySegment::removeIfUnused(const std::string &name)
{
    const std::string posix = posixShmName(name);
    return !posix.empty() && ShmLease::removeIfUnused(posix);
}

SharedMemorySegment::~SharedMemorySegment()
{
    // A Windows mapping vanishes with its last handle; a POSIX name would outlive every holder
    // and keep its memory. So the last holder to let go removes the name.
    ManagedSegmentMemory().swap(m_memory);
    if (m_mapping) {
        ::munmap(m_mapping, m_mappingSize);
    }
    m_lease.release();
}

bool SharedMemorySegment::reserve(const void *at, std::size_t size, int *error) const
{
    const auto begin = reinterpret_cast<std::uintptr_t>(at);
    const auto base = reinterpret_cast<std::uintptr_t>(m_mapping);
    if (!m_mapping || begin < base || begin - base > m_mappingSize ||
        size > m_mappingSize - (begin - base)) {
        *error = EINVAL;
        return false;
    }
    return m_lease.reserve(static_cast<off_t>(begin - base), static_cast<off_t>(size), error);
}

void SharedMemorySegment::zeroFill(void *data, std::size_t size)
{
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const auto end = begin + size;
    const auto page = static_cast<std::uintptr_t>(pageSize());
    const std::uintptr_t firstPage = (begin + page - 1) / page * page;
    const std::uintptr_t lastPage = end / page * page;
    if (firstPage >= lastPage ||
        ::madvise(reinterpret_cast<void *>(firstPage), lastPage - firstPage, MADV_REMOVE) != 0) {
        std::memset(data, 0, size);  // nothing page-sized inside, or not a shared mapping
        return;
    }
    std::memset(data, 0, firstPage - begin);
    std::memset(reinterpret_cast<void *>(lastPage), 0, end - lastPage);
}

}  // namespace platform
