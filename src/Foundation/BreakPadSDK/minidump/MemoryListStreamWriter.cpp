/*
 * Lists copies of memory regions. addRegion copies each region into the file right away and keeps
 * its descriptor in a fixed array. write then emits the count and the descriptors as one
 * memory-list stream that points at those earlier copies, so every addRegion call must come before
 * write.
 */
#include "Foundation/BreakPadSDK/minidump/MemoryListStreamWriter.h"

namespace minidump {

bool MemoryListStreamWriter::addRegion(MinidumpFileWriter &file, std::uint64_t address,
                                       std::size_t size, MemoryDescriptor &descriptor)
{
    // A full list or a zero-length region is refused before the file is touched.
    if (m_count == kCapacity || size == 0) {
        return false;
    }
    // The start address is set before the copy. If the copy fails, the caller's descriptor is left
    // partly filled and is not recorded.
    descriptor.startOfMemoryRange = address;
    if (!file.appendProcessMemory(address, size, descriptor.memory)) {
        return false;
    }
    // The array gets a copy, and the caller's descriptor also holds the final values.
    m_regions[m_count++] = descriptor;
    return true;
}

bool MemoryListStreamWriter::write(MinidumpFileWriter &file, Directory &entry) const
{
    const std::uint32_t count = static_cast<std::uint32_t>(m_count);
    std::uint32_t rva = 0;
    // Two regions, for example, give 4 + 2 * 16 = 36 bytes: a 32-bit count followed by the
    // descriptors.
    const std::size_t size = sizeof(count) + m_count * sizeof(MemoryDescriptor);
    // Reserving first fixes the stream's offset; the count goes at rva and the descriptor array
    // directly after it.
    if (!file.reserve(size, rva) || !file.writeAt(rva, &count, sizeof(count)) ||
        !file.writeAt(rva + sizeof(count), m_regions, m_count * sizeof(MemoryDescriptor))) {
        return false;
    }
    entry.streamType = kMemoryListStream;
    entry.location = {static_cast<std::uint32_t>(size), rva};
    return true;
}

}  // namespace minidump
