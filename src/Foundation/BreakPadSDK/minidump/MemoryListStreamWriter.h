#pragma once

#include <cstddef>

#include "Foundation/BreakPadSDK/minidump/MinidumpFileWriter.h"

namespace minidump {

// Copies regions of this process's memory into the file and lists them, so a debugger can read
// the stack it unwinds. Holds at most kCapacity regions, in fixed storage.
class MemoryListStreamWriter
{
public:
    static constexpr std::size_t kCapacity = 16;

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
