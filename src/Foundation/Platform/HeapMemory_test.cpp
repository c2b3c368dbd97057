#include "Foundation/Platform/HeapMemory.h"

#include <sys/mman.h>

#include <cstring>

#include <gtest/gtest.h>

namespace {

// Pages mapped and touched count as resident; once unmapped they no longer do. A mapping of
// its own, so the allocator's caching cannot blur the figures.
TEST(HeapMemory, ResidentBytesFollowTouchedPages)
{
    constexpr size_t kBytes = 64 * 1024 * 1024;
    const std::int64_t start = platform::residentBytes();
    ASSERT_GT(start, 0);
    void *block =
        ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    std::memset(block, 1, kBytes);
    const std::int64_t touched = platform::residentBytes();
    ASSERT_EQ(::munmap(block, kBytes), 0);
    const std::int64_t released = platform::residentBytes();
    // Generous: the rest of the process may move by a few MiB meanwhile.
    EXPECT_GT(touched - start, std::int64_t(kBytes) * 7 / 8) << start << " " << touched;
    EXPECT_GT(touched - released, std::int64_t(kBytes) * 7 / 8) << touched << " " << released;
}

}  // namespace
