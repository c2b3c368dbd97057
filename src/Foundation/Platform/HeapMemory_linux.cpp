#include "Foundation/Platform/HeapMemory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "Foundation/Platform/EintrRetry.h"
#include "Foundation/Platform/ScopedFd.h"

namespace platform {

bool releaseFreedHeapMemory()
{
    // glibc: 0 keeps no padding at the top of the main heap; free pages inside every heap are
    // returned too, not only the top.
    return ::malloc_trim(0) == 1;
}

std::int64_t residentBytes()
{
    // statm: size, resident, ... in pages.
    const ScopedFd fd(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
    if (!fd.isValid()) {
        return -1;
    }
    char text[128];
    const ssize_t length = retryOnEintr([&] { return ::read(fd.get(), text, sizeof(text) - 1); });
    if (length <= 0) {
        return -1;
    }
    text[length] = '\0';
    long long size = 0;
    long long resident = 0;
    if (std::sscanf(text, "%lld %lld", &size, &resident) != 2) {
        return -1;
    }
    return std::int64_t(resident) * ::sysconf(_SC_PAGESIZE);
}

}  // namespace platform
