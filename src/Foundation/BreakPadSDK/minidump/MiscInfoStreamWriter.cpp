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
    entry.streamType = kMiscInfoStream;
    return file.append(&info, sizeof(info), entry.location);
}

}  // namespace minidump
