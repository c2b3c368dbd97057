#pragma once

#include <cstddef>
#include <cstdint>

#include "Foundation/BreakPadSDK/minidump/MinidumpFileWriter.h"

namespace minidump {

// The loaded ELF images, from the maps file: one module per file mapped from offset 0 whose
// first bytes in memory are an ELF header, spanning every following mapping of the same file.
// Each carries its path and, when the image has one, its GNU build id as a CodeView record, so
// a debugger can match the module to the file on disk.
class ModuleListStreamWriter
{
public:
    explicit ModuleListStreamWriter(const char *mapsPath = "/proc/self/maps") : m_mapsPath(mapsPath)
    {
    }

    bool write(MinidumpFileWriter &file, Directory &entry) const;

    // The GNU build id of the ELF image mapped at `base` in this process; its length, 0 when
    // there is none or it cannot be read.
    static std::size_t readBuildId(std::uint64_t base, std::uint8_t (&id)[64]);

private:
    const char *m_mapsPath;
};

}  // namespace minidump
