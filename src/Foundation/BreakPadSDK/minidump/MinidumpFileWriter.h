#pragma once

#include <cstddef>
#include <cstdint>

#include "Foundation/BreakPadSDK/minidump/MinidumpFormat.h"

namespace minidump {

// Places records in a minidump file: space is reserved at the end of the file (8-byte aligned)
// and filled with positioned writes, so records can be written in any order. Uses no heap and
// no locks. The first failed write or an RVA beyond 32 bits makes every later call fail.
class MinidumpFileWriter
{
public:
    explicit MinidumpFileWriter(int fd) : m_fd(fd) {}

    // Reserves `size` bytes; false when the file would outgrow 32-bit offsets.
    bool reserve(std::uint64_t size, std::uint32_t &rva);
    bool writeAt(std::uint32_t rva, const void *data, std::size_t size);
    // reserve + writeAt; `where` names the written bytes.
    bool append(const void *data, std::size_t size, LocationDescriptor &where);
    // A string record: its byte length, the UTF-16 text and a NUL. Invalid UTF-8 bytes become
    // U+FFFD.
    bool appendUtf8String(const char *utf8, std::size_t length, std::uint32_t &rva);
    // Copies `size` bytes of this process's memory from `address`; unreadable pages read as
    // zeros. `where` names the copy.
    bool appendProcessMemory(std::uint64_t address, std::size_t size, LocationDescriptor &where);

    // Copies everything `sourceFd` still has to read, to its end.
    bool appendFileContents(int sourceFd, LocationDescriptor &where);

    bool failed() const { return m_failed; }
    std::uint64_t size() const { return m_end; }

private:
    int m_fd;
    std::uint64_t m_end = 0;
    bool m_failed = false;
};

}  // namespace minidump
