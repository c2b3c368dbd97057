#pragma once

#include <cstddef>
#include <cstdint>

namespace minidump {

// One line of /proc/<pid>/maps. `path` points into the reader's buffer and is valid until the
// next call of next(); it is empty for anonymous mappings and "[stack]"-style for special ones.
struct MapsEntry
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    char perms[5] = {};
    std::uint64_t offset = 0;
    std::uint64_t inode = 0;
    const char *path = "";
    std::size_t pathLength = 0;

    bool readable() const { return perms[0] == 'r'; }
};

// Reads a maps file line by line through a fixed buffer: no heap, no locks, so it can run while
// the crashed thread holds the allocator. A line too long for the buffer is skipped.
class ProcMapsReader
{
public:
    explicit ProcMapsReader(const char *path = "/proc/self/maps");
    ~ProcMapsReader();
    ProcMapsReader(const ProcMapsReader &) = delete;
    ProcMapsReader &operator=(const ProcMapsReader &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // The next well-formed line; false at the end or on a read error.
    bool next(MapsEntry &entry);

    // The mapping that holds `address`, from a fresh reading of `path`.
    static bool find(std::uint64_t address, MapsEntry &entry, const char *path = "/proc/self/maps");

private:
    bool fill();

    int m_fd = -1;
    char m_buffer[8192];
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
};

// Parses one maps line (without its newline). Exposed for tests.
bool parseMapsLine(const char *line, std::size_t length, MapsEntry &entry);

}  // namespace minidump
