/*
 * Builds the crash stream in a zeroed record from the crash context and the location of the
 * already written register record. It appends the record and fills the caller's directory entry
 * with the stream type and location.
 */
#include "Foundation/BreakPadSDK/minidump/ExceptionStreamWriter.h"

#include <cstring>

namespace minidump {

bool ExceptionStreamWriter::write(MinidumpFileWriter &file, Directory &entry) const
{
    ExceptionStream stream;
    // Zeroing leaves numberParameters and every unset field at 0, which the test checks.
    std::memset(&stream, 0, sizeof(stream));
    stream.threadId = static_cast<std::uint32_t>(m_crash.tid);
    stream.exceptionRecord.exceptionCode = static_cast<std::uint32_t>(m_crash.signo);
    stream.exceptionRecord.exceptionFlags = static_cast<std::uint32_t>(m_crash.code);
    stream.exceptionRecord.exceptionAddress = m_crash.faultAddress;
    stream.threadContext = m_threadContext;
    entry.streamType = kExceptionStream;
    return file.append(&stream, sizeof(stream), entry.location);
}

}  // namespace minidump
