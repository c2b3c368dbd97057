#pragma once

#include <chrono>
#include <cstddef>

#include "Foundation/Platform/ScopedFd.h"

namespace platform {

// Writes to a stream that a reader may have stopped reading (a pipe nobody drains, a stopped
// terminal) without ever being held up past a deadline: at the deadline, what has not been
// written is dropped. The descriptor's own flags are left alone (its open file description is
// shared with the process that handed it down); a pipe, FIFO or terminal is written through a
// non-blocking description of its own.
//
// Each text is written whole or not at all where the kernel makes that possible (pipe writes of
// up to PIPE_BUF bytes); a longer one may be cut at the deadline. Once one text was dropped,
// every later one is too, so that what arrives never has gaps in the middle. A reader that is
// gone takes nothing: with SIGPIPE ignored (the caller's part, as for any write) that is a
// dropped text, not a wait.
class BoundedWriter
{
public:
    BoundedWriter(int fd, std::chrono::steady_clock::time_point deadline);

    // True when all of `size` bytes were written.
    bool write(const char *data, std::size_t size);

    // Texts that were not written in full.
    int dropped() const { return m_dropped; }

private:
    // Waits for room until the deadline; false when none came.
    bool waitForRoom();

    enum class Kind
    {
        File,    // written as it is: a file never waits for a reader
        Own,     // our own non-blocking description
        Socket,  // non-blocking per call
        Polled,  // the shared descriptor, written only after poll reports room
    };

    int m_fd = -1;
    ScopedFd m_own;
    Kind m_kind = Kind::Polled;
    bool m_givenUp = false;
    int m_dropped = 0;
    std::chrono::steady_clock::time_point m_deadline;
};

}  // namespace platform
