/*
 * Builds a minidump thread list stream in fixed storage. The constructor puts the crashed thread
 * in slot 0, and add appends further threads until kCapacity is reached. write then reserves one
 * block in the file, stores a 32-bit count followed by the Thread records in insertion order, and
 * points the directory entry at that block.
 */
#include "Foundation/BreakPadSDK/minidump/ThreadListStreamWriter.h"

#include <cstring>

namespace minidump {

ThreadListStreamWriter::ThreadListStreamWriter(const platform::CrashContext &crash,
                                               LocationDescriptor threadContext,
                                               MemoryDescriptor stack)
{
    add(static_cast<std::uint32_t>(crash.tid), threadContext, stack);
}

bool ThreadListStreamWriter::add(std::uint32_t threadId, LocationDescriptor threadContext,
                                 MemoryDescriptor stack)
{
    if (m_count == kCapacity) {
        return false;
    }
    Thread &thread = m_threads[m_count++];
    // Zeroing the whole record leaves every field not set below, such as the suspend count, at 0.
    std::memset(&thread, 0, sizeof(thread));
    thread.threadId = threadId;
    thread.stack = stack;
    thread.threadContext = threadContext;
    return true;
}

bool ThreadListStreamWriter::write(MinidumpFileWriter &file, Directory &entry) const
{
    const std::uint32_t count = static_cast<std::uint32_t>(m_count);
    // With 4 threads of 48 bytes each, the block is 4 + 4 * 48 = 196 bytes.
    const std::size_t size = sizeof(count) + m_count * sizeof(Thread);
    std::uint32_t rva = 0;
    if (!file.reserve(size, rva) || !file.writeAt(rva, &count, sizeof(count)) ||
        !file.writeAt(rva + sizeof(count), m_threads, m_count * sizeof(Thread))) {
        return false;
    }
    entry.streamType = kThreadListStream;
    entry.location = {static_cast<std::uint32_t>(size), rva};
    return true;
}

}  // namespace minidump
