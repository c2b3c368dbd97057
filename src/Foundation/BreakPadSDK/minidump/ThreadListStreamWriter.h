#pragma once

#include "Foundation/BreakPadSDK/minidump/MinidumpFileWriter.h"
#include "Foundation/Platform/CrashContext.h"

namespace minidump {

// The thread list: the crashed thread, with its register record and its stack memory. Other
// threads are left out: their registers cannot be read from inside the process without
// stopping them.
class ThreadListStreamWriter
{
public:
    ThreadListStreamWriter(const platform::CrashContext &crash, LocationDescriptor threadContext,
                           MemoryDescriptor stack)
        : m_crash(crash), m_threadContext(threadContext), m_stack(stack)
    {
    }

    bool write(MinidumpFileWriter &file, Directory &entry) const;

private:
    const platform::CrashContext &m_crash;
    LocationDescriptor m_threadContext;
    MemoryDescriptor m_stack;
};

}  // namespace minidump
