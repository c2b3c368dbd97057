#pragma once

#include "Foundation/BreakPadSDK/minidump/MinidumpFileWriter.h"

namespace minidump {

// The machine: x86-64 processor (cpuid family, model, vendor, features), the number of its
// online processors (at most 255, as the field holds) and the Linux kernel (release numbers,
// and the full uname text as the version string).
class SystemInfoStreamWriter
{
public:
    explicit SystemInfoStreamWriter(std::uint32_t onlineProcessors)
        : m_onlineProcessors(onlineProcessors)
    {
    }

    bool write(MinidumpFileWriter &file, Directory &entry) const;

private:
    std::uint32_t m_onlineProcessors;
};

}  // namespace minidump
