#pragma once

#include <cstddef>

#include "Foundation/BreakPadSDK/minidump/MinidumpFileWriter.h"
#include "Foundation/Platform/CrashContext.h"

namespace minidump {

// Copies regions of this process's memory into the file and lists them, so a debugger can read
// the stacks it unwinds. Holds at most kCapacity regions, in fixed storage: one stack per thread
// a dump can list.
class MemoryListStreamWriter
{
public:
    static constexpr std::size_t kCapacity = 1 + platform::kMaxOtherThreads;

    // Copies [address, address + size) now; unreadable pages are stored as zeros.
    bool addRegion(MinidumpFileWriter &file, std::uint64_t address, std::size_t size,
                   MemoryDescriptor &descriptor);
    bool write(MinidumpFileWriter &file, Directory &entry) const;

    std::size_t count() const { return m_count; }

private:
    MemoryDescriptor m_regions[kCapacity] = {};
    std::size_t m_count = 0;
};

}  // namespace minidump
