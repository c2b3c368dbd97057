#pragma once

#include "Foundation/BreakPadSDK/minidump/MinidumpFileWriter.h"

namespace minidump {

// The machine: x86-64 processor (cpuid family, model, vendor, features, online count) and the
// Linux kernel (release numbers, and the full uname text as the version string).
class SystemInfoStreamWriter
{
public:
    bool write(MinidumpFileWriter &file, Directory &entry) const;
};

}  // namespace minidump
