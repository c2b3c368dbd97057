#pragma once

#include <cstddef>

#include "Foundation/BreakPadSDK/minidump/MinidumpFileWriter.h"
#include "Foundation/Platform/CrashContext.h"

namespace minidump {

// The thread list: the crashed thread first, then every other thread added, each with its
// register record and its stack memory. Holds at most kCapacity threads, in fixed storage.
class ThreadListStreamWriter
{
public:
    static constexpr std::size_t kCapacity = 1 + platform::kMaxOtherThreads;

    ThreadListStreamWriter(const platform::CrashContext &crash, LocationDescriptor threadContext,
                           MemoryDescriptor stack);

    // False when the list is full. `stack` may be empty (no memory found for it).
    bool add(std::uint32_t threadId, LocationDescriptor threadContext, MemoryDescriptor stack);
    bool write(MinidumpFileWriter &file, Directory &entry) const;

    std::size_t count() const { return m_count; }

private:
    Thread m_threads[kCapacity];
    std::size_t m_count = 0;
};

}  // namespace minidump
