#pragma once

#include "Foundation/BreakPadSDK/minidump/MinidumpFileWriter.h"
#include "Foundation/Platform/CrashContext.h"

namespace minidump {

// The crashed thread's x86-64 register record, taken from the signal's machine context. The
// exception stream and the thread list both point at the one written record.
class CpuContextWriter
{
public:
    explicit CpuContextWriter(const platform::CrashContext &crash) : m_crash(crash) {}

    static ContextAmd64 convert(const platform::CrashContext &crash);
    bool write(MinidumpFileWriter &file, LocationDescriptor &where) const;

private:
    const platform::CrashContext &m_crash;
};

}  // namespace minidump
