#include "Foundation/Platform/HeapMemory.h"

#include <malloc.h>

namespace platform {

bool releaseFreedHeapMemory()
{
    // glibc: 0 keeps no padding at the top of the main heap; free pages inside every heap are
    // returned too, not only the top.
    return ::malloc_trim(0) == 1;
}

}  // namespace platform
