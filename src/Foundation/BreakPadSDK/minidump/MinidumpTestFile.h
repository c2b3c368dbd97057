#pragma once

// Test support for the stream writers: a scratch file to write into and typed reads of what
// landed in it. Test-only.

#include <cstring>
#include <type_traits>

#include <QByteArray>
#include <QString>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include "Foundation/BreakPadSDK/minidump/MinidumpFormat.h"

namespace minidump::testing {

class ScratchFile
{
public:
    ScratchFile() { EXPECT_TRUE(m_file.open()); }
    int fd() const { return m_file.handle(); }
    QByteArray contents()
    {
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    QTemporaryFile m_file;
};

// Typed reads from a dump's bytes; an out-of-range read fails the test and gives zeros.
class DumpBytes
{
public:
    explicit DumpBytes(QByteArray bytes) : m_bytes(std::move(bytes)) {}

    template <typename T>
    T at(std::uint64_t offset) const
    {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        std::memset(&value, 0, sizeof(value));
        if (offset + sizeof(T) > static_cast<std::uint64_t>(m_bytes.size())) {
            ADD_FAILURE() << "read of " << sizeof(T) << " bytes at " << offset << " beyond "
                          << m_bytes.size();
            return value;
        }
        std::memcpy(&value, m_bytes.constData() + offset, sizeof(T));
        return value;
    }

    QByteArray bytes(LocationDescriptor where) const
    {
        if (std::uint64_t{where.rva} + where.dataSize >
            static_cast<std::uint64_t>(m_bytes.size())) {
            ADD_FAILURE() << "location beyond the file";
            return QByteArray();
        }
        return m_bytes.mid(where.rva, where.dataSize);
    }

    // A string record: 32-bit byte length, UTF-16 text, NUL.
    QString string(std::uint32_t rva) const
    {
        const auto length = at<std::uint32_t>(rva);
        if (rva + 4ULL + length + 2 > static_cast<std::uint64_t>(m_bytes.size())) {
            ADD_FAILURE() << "string beyond the file";
            return QString();
        }
        EXPECT_EQ(at<std::uint16_t>(rva + 4ULL + length), 0) << "string without its NUL";
        return QString::fromUtf16(reinterpret_cast<const char16_t *>(m_bytes.constData() + rva + 4),
                                  length / 2);
    }

    // The directory entry of the one stream of `type`; fails the test when there is not
    // exactly one.
    Directory stream(std::uint32_t type) const
    {
        const auto header = at<Header>(0);
        Directory found{};
        int count = 0;
        for (std::uint32_t i = 0; i < header.numberOfStreams; ++i) {
            const auto entry = at<Directory>(header.streamDirectoryRva + i * sizeof(Directory));
            if (entry.streamType == type) {
                found = entry;
                ++count;
            }
        }
        EXPECT_EQ(count, 1) << "streams of type " << type;
        return found;
    }

    qsizetype size() const { return m_bytes.size(); }

private:
    QByteArray m_bytes;
};

}  // namespace minidump::testing
