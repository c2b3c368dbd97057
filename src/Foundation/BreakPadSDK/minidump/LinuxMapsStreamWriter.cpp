/*
 * Opens the maps file read-only, retrying when interrupted, and copies its bytes into the dump
 * through appendFileContents. It then closes the file and marks the entry as the Linux maps
 * stream.
 */
#include "Foundation/BreakPadSDK/minidump/LinuxMapsStreamWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace minidump {

bool LinuxMapsStreamWriter::write(MinidumpFileWriter &file, Directory &entry) const
{
    int fd;
    do {
        fd = ::open(m_mapsPath, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // An open failure returns before anything is reserved, so the dump file is left unchanged; the
    // test checks size 0.
    if (fd < 0) {
        return false;
    }
    const bool ok = file.appendFileContents(fd, entry.location);
    ::close(fd);
    // The type is set whatever appendFileContents returned, so callers must go by the result.
    entry.streamType = kLinuxMapsStream;
    return ok;
}

}  // namespace minidump
