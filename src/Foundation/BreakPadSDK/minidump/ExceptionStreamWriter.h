#pragma once

#include "Foundation/BreakPadSDK/minidump/MinidumpFileWriter.h"
#include "Foundation/Platform/CrashContext.h"

namespace minidump {

// The crash itself: the failing thread, the signal as the exception code, its si_code as the
// flags, the fault address, and the thread's register record written by CpuContextWriter.
class ExceptionStreamWriter
{
public:
    ExceptionStreamWriter(const platform::CrashContext &crash, LocationDescriptor threadContext)
        : m_crash(crash), m_threadContext(threadContext)
    {
    }

    bool write(MinidumpFileWriter &file, Directory &entry) const;

private:
    const platform::CrashContext &m_crash;
    LocationDescriptor m_threadContext;
};

}  // namespace minidump
