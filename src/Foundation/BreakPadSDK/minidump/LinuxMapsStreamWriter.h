#pragma once

#include "Foundation/BreakPadSDK/minidump/MinidumpFileWriter.h"

namespace minidump {

// The maps text as it stands at the crash: debuggers take the memory regions and their
// permissions from it.
class LinuxMapsStreamWriter
{
public:
    explicit LinuxMapsStreamWriter(const char *mapsPath = "/proc/self/maps") : m_mapsPath(mapsPath)
    {
    }

    bool write(MinidumpFileWriter &file, Directory &entry) const;

private:
    const char *m_mapsPath;
};

}  // namespace minidump
