#pragma once

namespace platform {

// Gives the memory that the C library's allocator holds free (freed blocks kept for reuse, in
// every thread's heap) back to the system. The allocator returns only the top of a heap by
// itself, so after a large burst of allocations most of the burst stays resident without this.
// Costs a walk over the free blocks; call it after such a burst, not per allocation. True when
// some memory was given back.
bool releaseFreedHeapMemory();

}  // namespace platform
