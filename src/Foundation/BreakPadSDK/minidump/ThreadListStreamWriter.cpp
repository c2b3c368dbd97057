#include "Foundation/BreakPadSDK/minidump/ThreadListStreamWriter.h"

#include <cstring>

namespace minidump {

bool ThreadListStreamWriter::write(MinidumpFileWriter &file, Directory &entry) const
{
    struct
    {
        std::uint32_t count;
        Thread thread;
    } __attribute__((packed)) list;
    std::memset(&list, 0, sizeof(list));
    list.count = 1;
    list.thread.threadId = static_cast<std::uint32_t>(m_crash.tid);
    list.thread.stack = m_stack;
    list.thread.threadContext = m_threadContext;
    entry.streamType = kThreadListStream;
    return file.append(&list, sizeof(list), entry.location);
}

}  // namespace minidump
