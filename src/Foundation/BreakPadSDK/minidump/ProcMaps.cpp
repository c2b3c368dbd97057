/*
 * Reads a maps file without the heap. The reader keeps a fixed buffer in which [m_begin, m_end) is
 * the part not yet consumed. next() cuts one line at its newline. When no whole line is held, it
 * calls fill() to compact the buffer and read more. Each line goes to parseMapsLine, which fills a
 * MapsEntry whose path points back into the buffer.
 */
#include "Foundation/BreakPadSDK/minidump/ProcMaps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace minidump {

namespace {

// Reads hex digits of either case up to the first other character, leaving at there. It fails when
// there are no digits, or when a 17th digit would overflow: value >> 60 is non-zero once 16 digits
// are held. "ffffffffffffffff" still fits.
bool parseHex(const char *&at, const char *end, std::uint64_t &value)
{
    const char *begin = at;
    value = 0;
    while (at < end) {
        const char c = *at;
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        if (value >> 60) {
            return false;
        }
        value = (value << 4) | static_cast<std::uint64_t>(digit);
        ++at;
    }
    return at != begin;
}

// Reads decimal digits and fails only when there are none.
bool parseDecimal(const char *&at, const char *end, std::uint64_t &value)
{
    const char *begin = at;
    value = 0;
    while (at < end && *at >= '0' && *at <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(*at - '0');
        ++at;
    }
    return at != begin;
}

bool expect(const char *&at, const char *end, char c)
{
    if (at >= end || *at != c) {
        return false;
    }
    ++at;
    return true;
}

void skipBlanks(const char *&at, const char *end)
{
    while (at < end && *at == ' ') {
        ++at;
    }
}

}  // namespace

// Field order is start-end, perms, offset, major:minor device (read as hex and discarded), inode,
// then the path. The end - at < 5 test ensures the four perms characters plus one more byte exist
// before they are copied. The path is the rest after blanks, spaces included, as in "/tmp/a b
// (deleted)", and it is not terminated.
bool parseMapsLine(const char *line, std::size_t length, MapsEntry &entry)
{
    const char *at = line;
    const char *end = line + length;
    std::uint64_t ignored = 0;
    if (!parseHex(at, end, entry.start) || !expect(at, end, '-') || !parseHex(at, end, entry.end) ||
        !expect(at, end, ' ') || end - at < 5) {
        return false;
    }
    std::memcpy(entry.perms, at, 4);
    entry.perms[4] = '\0';
    at += 4;
    if (!expect(at, end, ' ') || !parseHex(at, end, entry.offset) || !expect(at, end, ' ') ||
        !parseHex(at, end, ignored) || !expect(at, end, ':') || !parseHex(at, end, ignored) ||
        !expect(at, end, ' ') || !parseDecimal(at, end, entry.inode)) {
        return false;
    }
    if (entry.end < entry.start) {
        return false;
    }
    skipBlanks(at, end);
    entry.path = at;
    entry.pathLength = static_cast<std::size_t>(end - at);
    return true;
}

ProcMapsReader::ProcMapsReader(const char *path)
{
    // open is retried on EINTR. On failure m_fd stays negative and next() returns false at once.
    do {
        m_fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (m_fd < 0 && errno == EINTR);
}

ProcMapsReader::~ProcMapsReader()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool ProcMapsReader::fill()
{
    // The unconsumed tail moves to the front first, so reads always append after it. fill() stops
    // when the buffer is full, at end of file, or when a read brings a newline. It returns false
    // only on a read error; both end of file and an error set m_eof.
    if (m_begin > 0) {
        std::memmove(m_buffer, m_buffer + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    while (!m_eof && m_end < sizeof(m_buffer)) {
        const ssize_t n = ::read(m_fd, m_buffer + m_end, sizeof(m_buffer) - m_end);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            m_eof = true;
            return n == 0;
        }
        m_end += static_cast<std::size_t>(n);
        // Only the new bytes are searched, because next() calls fill() only when the held bytes
        // contain no newline.
        if (std::memchr(m_buffer + m_end - static_cast<std::size_t>(n), '\n',
                        static_cast<std::size_t>(n))) {
            return true;
        }
    }
    return true;
}

bool ProcMapsReader::next(MapsEntry &entry)
{
    if (m_fd < 0) {
        return false;
    }
    bool skipping = false;
    for (;;) {
        char *line = m_buffer + m_begin;
        char *newline = static_cast<char *>(std::memchr(line, '\n', m_end - m_begin));
        if (!newline) {
            if (m_eof) {
                // At end of file, a non-empty remainder is the last line without a newline. While
                // skipping, that remainder is the tail of an overlong line and is dropped.
                if (m_end == m_begin || skipping) {
                    return false;
                }
                // The last line without its newline.
                newline = m_buffer + m_end;
            } else if (m_begin == 0 && m_end == sizeof(m_buffer)) {
                // Longer than the buffer: drop what is held and the rest of that line.
                m_begin = m_end = 0;
                skipping = true;
                if (!fill()) {
                    return false;
                }
                continue;
            } else {
                if (!fill()) {
                    return false;
                }
                continue;
            }
        }
        const std::size_t length = static_cast<std::size_t>(newline - line);
        // m_begin moves past the newline, or to m_end for a final line that has none.
        m_begin = newline < m_buffer + m_end ? m_begin + length + 1 : m_end;
        // Everything up to this newline is the rest of the overlong line. A line spanning several
        // buffers passes through the full-buffer branch again with skipping still set.
        if (skipping) {
            skipping = false;
            continue;
        }
        // Malformed lines, such as "garbage line" or an empty line, are passed over silently, so
        // next() yields only parsed entries.
        if (parseMapsLine(line, length, entry)) {
            return true;
        }
    }
}

bool ProcMapsReader::find(std::uint64_t address, MapsEntry &entry, const char *path)
{
    ProcMapsReader reader(path);
    while (reader.next(entry)) {
        // The end is exclusive, and the first mapping holding the address wins.
        if (address >= entry.start && address < entry.end) {
            return true;
        }
    }
    return false;
}

}  // namespace minidump
