#include "Foundation/Platform/SharedMemorySegment.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>

#include "Foundation/Platform/ShmName.h"

namespace bip = boost::interprocess;

namespace platform {

namespace {

std::string legalNameOrThrow(const std::string &name)
{
    const std::string posix = posixShmName(name);
    if (posix.empty()) {
        // The error the OS gives for such a name, so every refused name reads alike.
        throw bip::interprocess_exception(bip::error_info(posixShmNameError(name)));
    }
    return posix;
}

void takeLeaseOrThrow(ShmLease &lease, const std::string &posixName)
{
    int error = 0;
    lease = ShmLease::take(posixName, &error);
    if (!lease.isValid()) {
        throw bip::interprocess_exception(bip::error_info(error));
    }
}

}  // namespace

std::unique_ptr<SharedMemorySegment> SharedMemorySegment::create(const std::string &name,
                                                                 std::size_t size)
{
    const std::string posix = legalNameOrThrow(name);
    std::unique_ptr<SharedMemorySegment> segment(new SharedMemorySegment);
    segment->m_name = name;
    bip::permissions ownerOnly(0600);
    // Until our mark is on it, a new name looks unused: an opener that gives up in that moment
    // removes it as the last holder. Then the name is free again and we start over.
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        bip::managed_shared_memory memory(bip::create_only, name.c_str(), size, nullptr,
                                          ownerOnly);
        int error = 0;
        segment->m_lease = ShmLease::take(posix, &error);
        if (segment->m_lease.isValid()) {
            segment->m_memory.swap(memory);
            return segment;
        }
        if (error != ENOENT || attempt == kAttempts) {
            bip::shared_memory_object::remove(name.c_str());
            throw bip::interprocess_exception(bip::error_info(error));
        }
    }
}

std::unique_ptr<SharedMemorySegment> SharedMemorySegment::open(const std::string &name)
{
    const std::string posix = legalNameOrThrow(name);
    std::unique_ptr<SharedMemorySegment> segment(new SharedMemorySegment);
    segment->m_name = name;
    // Marked first, so no sweep can remove the name between the mark and the mapping.
    takeLeaseOrThrow(segment->m_lease, posix);
    bip::managed_shared_memory memory(bip::open_only, name.c_str());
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
    bip::managed_shared_memory().swap(m_memory);
    m_lease.reset();
    removeIfUnused(m_name);
}

void SharedMemorySegment::zeroFill(void *data, std::size_t size)
{
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const auto end = begin + size;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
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
