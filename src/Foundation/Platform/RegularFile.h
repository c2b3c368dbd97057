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

}  // namespace platform
