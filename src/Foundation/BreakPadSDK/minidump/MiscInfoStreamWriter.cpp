/*
 * Fills the fixed-size misc-info record from the crash context, always marking the process id as
 * valid, and appends it to the file as one stream.
 */
#include "Foundation/BreakPadSDK/minidump/MiscInfoStreamWriter.h"

#include <cstring>

namespace minidump {

bool MiscInfoStreamWriter::write(MinidumpFileWriter &file, Directory &entry) const
{
    MiscInfo info;
    std::memset(&info, 0, sizeof(info));
    info.sizeOfInfo = sizeof(info);
    info.flags1 = kMiscInfoProcessId;
    info.processId = static_cast<std::uint32_t>(m_crash.pid);
    // Zero means no start time was recorded, so the times flag stays clear and all three time
    // fields stay zero. Each value is cut to its low 32 bits.
    if (m_crash.processStartTime != 0) {
        info.flags1 |= kMiscInfoProcessTimes;
        info.processCreateTime = static_cast<std::uint32_t>(m_crash.processStartTime);
        info.processUserTime = static_cast<std::uint32_t>(m_crash.userTimeSeconds);
        info.processKernelTime = static_cast<std::uint32_t>(m_crash.kernelTimeSeconds);
    }
    entry.streamType = kMiscInfoStream;
    return file.append(&info, sizeof(info), entry.location);
}

}  // namespace minidump
