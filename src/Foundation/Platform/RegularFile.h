#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Platform/ScopedFd.h"

namespace platform {

// Opens `path` read-only when it names a regular file (a link to one is followed) of at most
// `maxBytes` bytes; otherwise gives an invalid descriptor and, in `error`, the reason: the errno
// of the failed open or fstat, EINVAL for anything but a regular file (a FIFO, a device, a
// folder), EFBIG for a file larger than `maxBytes`.
//
// The check comes before anything is opened for reading: opening a device can itself act, and
// a FIFO without a writer would stall a plain open for good. The file is then opened through
// the descriptor that was checked, so what was checked is what gets read.
ScopedFd openRegularFileForReading(const std::string &path, std::uint64_t maxBytes,
                                   int *error = nullptr);

// Opens `path` for writing when it is itself an existing regular file: nothing is created or
// truncated, and a link is not followed, not even to a regular file. For a caller that needs a
// writable descriptor of a file it will not write, as for an exclusive lock, which NFS grants on
// no other (flock(2)). Otherwise an invalid descriptor and, in `error`, the reason: the errno
// of the failed open or fstat (EWOULDBLOCK where another process holds a lease on the file,
// rather than a wait for it), EINVAL for anything but a regular file (a link, a FIFO, a device,
// a folder). Checked and opened as above.
ScopedFd openRegularFileForWriting(const std::string &path, int *error = nullptr);

}  // namespace platform
