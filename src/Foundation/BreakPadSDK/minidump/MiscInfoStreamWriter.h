#pragma once

#include "Foundation/BreakPadSDK/minidump/MinidumpFileWriter.h"
#include "Foundation/Platform/CrashContext.h"

namespace minidump {

// The crashed process's id, so a debugger names the process it loads, and, when its start is
// known, its start (seconds since the epoch) and the user and kernel time it had used (seconds):
// whether it crashed soon after starting or hours later, and after how much work.
class MiscInfoStreamWriter
{
public:
    explicit MiscInfoStreamWriter(const platform::CrashContext &crash) : m_crash(crash) {}

    bool write(MinidumpFileWriter &file, Directory &entry) const;

private:
    const platform::CrashContext &m_crash;
};

}  // namespace minidump
