#include "Foundation/Platform/HeapMemory.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Resident bytes of this process (unused where the test is skipped).
[[maybe_unused]] long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(HeapMemory, FreedBlocksBetweenBlocksInUseGoBackToTheSystem)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in its own quarantine";
#else
    // Many blocks below the size the allocator maps on its own, touched; every second one is
    // freed, so the freed ones lie between blocks still in use, where the allocator keeps them.
    constexpr size_t kBlock = 64 * 1024;
    constexpr size_t kCount = 2048;  // 128 MiB, half of it freed
    std::vector<char *> blocks;
    for (size_t i = 0; i < kCount; ++i) {
        blocks.push_back(static_cast<char *>(std::malloc(kBlock)));
        ASSERT_NE(blocks.back(), nullptr);
        std::memset(blocks.back(), 1, kBlock);
    }
    for (size_t i = 0; i < kCount; i += 2) {
        std::free(blocks[i]);
    }
    const long held = residentBytes();

    EXPECT_TRUE(platform::releaseFreedHeapMemory());
    const long after = residentBytes();
    // At least half of the 64 MiB freed comes back (generous: the rest of the process moves
    // too, and each hole keeps the allocator's bookkeeping page).
    EXPECT_GT(held - after, long(kBlock * kCount / 4)) << "held " << held << " after " << after;
    for (size_t i = 1; i < kCount; i += 2) {
        std::free(blocks[i]);
    }
#endif
}

}  // namespace
