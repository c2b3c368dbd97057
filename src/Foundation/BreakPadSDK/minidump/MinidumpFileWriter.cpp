/*
 * Writes a minidump through a file descriptor with positioned writes. reserve hands out 8-byte
 * aligned offsets by advancing m_end, and writeAt fills them with pwrite, so regions can be
 * reserved first and written later. The append helpers build on that pair for raw blocks,
 * length-prefixed UTF-16 strings, this process's memory and another file's contents. Any failure
 * sets m_failed, after which every reserve and writeAt fails, and offsets must stay within 32
 * bits.
 */
#include "Foundation/BreakPadSDK/minidump/MinidumpFileWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Foundation/BreakPadSDK/minidump/ProcessMemory.h"

namespace minidump {

bool MinidumpFileWriter::reserve(std::uint64_t size, std::uint32_t &rva)
{
    // Rounds up to a multiple of 8: an end of 13 starts the next block at 16, and an end of 16
    // stays at 16.
    const std::uint64_t start = (m_end + 7) & ~std::uint64_t{7};
    // The limit keeps every offset and end representable as a 32-bit RVA. Failing here also
    // poisons the writer.
    if (m_failed || start + size > UINT32_MAX) {
        m_failed = true;
        return false;
    }
    rva = static_cast<std::uint32_t>(start);
    // Reserving writes nothing; alignment gaps are never written and read back as zeros where
    // pwrite leaves holes.
    m_end = start + size;
    return true;
}

bool MinidumpFileWriter::writeAt(std::uint32_t rva, const void *data, std::size_t size)
{
    if (m_failed) {
        return false;
    }
    std::size_t done = 0;
    while (done < size) {
        // pwrite takes an absolute offset, so blocks can be filled out of order, as the memory
        // list is after its region copies.
        const ssize_t n = ::pwrite(m_fd, static_cast<const char *>(data) + done, size - done,
                                   static_cast<off_t>(rva) + static_cast<off_t>(done));
        // An interrupted call is retried. A zero-byte write counts as failure so that the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            m_failed = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool MinidumpFileWriter::append(const void *data, std::size_t size, LocationDescriptor &where)
{
    std::uint32_t rva = 0;
    if (!reserve(size, rva) || !writeAt(rva, data, size)) {
        return false;
    }
    where = {static_cast<std::uint32_t>(size), rva};
    return true;
}

namespace {

// Next code point of UTF-8 text; malformed input yields U+FFFD and skips one byte.
char32_t decodeUtf8(const unsigned char *text, std::size_t length, std::size_t &at)
{
    // The lead byte gives the sequence length and its payload bits. For example, C3 A9 has one
    // extra byte, c starts at 0x03, and (0x03 << 6) | 0x29 gives U+00E9.
    const unsigned char lead = text[at];
    std::size_t extra = 0;
    char32_t c = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        c = lead & 0x07;
    } else {
        ++at;
        return 0xFFFD;
    }
    // The sequence needs bytes up to index at + extra, so that index must be below length.
    if (at + extra >= length) {  // cut short
        ++at;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        if ((text[at + i] & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so each stray continuation byte that follows yields
            // its own U+FFFD.
            ++at;
            return 0xFFFD;
        }
        c = (c << 6) | (text[at + i] & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), surrogate code points
    // and values past U+10FFFF.
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++at;
        return 0xFFFD;
    }
    at += extra + 1;
    return c;
}

}  // namespace

bool MinidumpFileWriter::appendUtf8String(const char *utf8, std::size_t length, std::uint32_t &rva)
{
    const auto *text = reinterpret_cast<const unsigned char *>(utf8);
    // First pass counts UTF-16 units, so the record can be reserved in one piece.
    std::uint64_t units = 0;
    for (std::size_t at = 0; at < length;) {
        // Code points from U+10000 up need a surrogate pair, two UTF-16 units.
        units += decodeUtf8(text, length, at) >= 0x10000 ? 2 : 1;
    }
    // The record is a 4-byte length prefix, the units, and a 2-byte terminator.
    if (!reserve(4 + units * 2 + 2, rva)) {
        return false;
    }
    // The stored length counts the bytes of the units only, without the terminator.
    const std::uint32_t byteLength = static_cast<std::uint32_t>(units * 2);
    if (!writeAt(rva, &byteLength, 4)) {
        return false;
    }
    char16_t chunk[256];
    std::size_t used = 0;
    std::uint32_t offset = rva + 4;
    auto flush = [&] {
        const bool ok = writeAt(offset, chunk, used * 2);
        offset += static_cast<std::uint32_t>(used * 2);
        used = 0;
        return ok;
    };
    for (std::size_t at = 0; at < length;) {
        // Flushing when fewer than two slots remain keeps room for a surrogate pair before each
        // code point.
        if (used + 2 > sizeof(chunk) / sizeof(chunk[0]) && !flush()) {
            return false;
        }
        const char32_t c = decodeUtf8(text, length, at);
        if (c >= 0x10000) {
            // U+1F600, for example: 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF = 0x200
            // gives 0xDE00.
            chunk[used++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            chunk[used++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            chunk[used++] = static_cast<char16_t>(c);
        }
    }
    chunk[used++] = 0;
    return flush();
}

bool MinidumpFileWriter::appendProcessMemory(std::uint64_t address, std::size_t size,
                                             LocationDescriptor &where)
{
    std::uint32_t rva = 0;
    // The size must fit the 32-bit dataSize that the descriptor records.
    if (size > UINT32_MAX || !reserve(size, rva)) {
        return false;
    }
    char chunk[16384];
    for (std::size_t done = 0; done < size;) {
        const std::size_t want = size - done < sizeof(chunk) ? size - done : sizeof(chunk);
        // Bytes past the count readOwnMemory returns are zero-filled, so the block always has
        // exactly size bytes.
        const std::size_t got = readOwnMemory(address + done, chunk, want);
        std::memset(chunk + got, 0, want - got);
        if (!writeAt(rva + static_cast<std::uint32_t>(done), chunk, want)) {
            return false;
        }
        done += want;
    }
    where = {static_cast<std::uint32_t>(size), rva};
    return true;
}

bool MinidumpFileWriter::appendFileContents(int sourceFd, LocationDescriptor &where)
{
    std::uint32_t rva = 0;
    // The length is not known yet; reserving zero bytes only aligns and yields the start offset.
    if (!reserve(0, rva)) {
        return false;
    }
    char chunk[16384];
    std::uint64_t done = 0;
    for (;;) {
        const ssize_t n = ::read(sourceFd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            m_failed = true;
            return false;
        }
        if (n == 0) {
            break;
        }
        // The 32-bit limit is checked chunk by chunk, since the total size is only known at end of
        // file.
        if (rva + done + static_cast<std::uint64_t>(n) > UINT32_MAX) {
            m_failed = true;
            return false;
        }
        if (!writeAt(static_cast<std::uint32_t>(rva + done), chunk, static_cast<std::size_t>(n))) {
            return false;
        }
        done += static_cast<std::uint64_t>(n);
    }
    // m_end moves only after the whole file is copied, to the exact end of the data.
    m_end = rva + done;
    where = {static_cast<std::uint32_t>(done), rva};
    return true;
}

}  // namespace minidump
