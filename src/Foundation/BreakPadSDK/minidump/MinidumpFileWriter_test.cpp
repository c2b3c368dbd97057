/*
 * Tests MinidumpFileWriter against a real temporary file through ScratchFile, reading the bytes
 * back to check layout. The tests cover 8-byte-aligned reservations filled out of order, UTF-8 to
 * UTF-16 string records including malformed input, copying memory across an unreadable page, and
 * copying a file larger than one internal chunk. They also check that the first failure, whether a
 * write error or an offset past 32 bits, makes every later call fail.
 */
#include "Foundation/BreakPadSDK/minidump/MinidumpFileWriter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>

#include "Foundation/BreakPadSDK/minidump/MinidumpTestFile.h"

using minidump::LocationDescriptor;
using minidump::MinidumpFileWriter;
using minidump::testing::DumpBytes;
using minidump::testing::ScratchFile;

namespace {

TEST(MinidumpFileWriter, ReservesEightByteAlignedSpaceAndWritesWhereReserved)
{
    ScratchFile scratch;
    MinidumpFileWriter sut(scratch.fd());
    // Starting from 99 rather than 0 proves that reserve really stores the offset, since the first
    // expected value is 0.
    std::uint32_t first = 99, second = 99, third = 99;
    // Each start is rounded up to a multiple of 8: 3 bytes at 0 leave the next free offset at 8, 5
    // bytes at 8 leave it at 16, and 8 bytes at 16 end at 24.
    ASSERT_TRUE(sut.reserve(3, first));
    ASSERT_TRUE(sut.reserve(5, second));
    ASSERT_TRUE(sut.reserve(8, third));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 8u);
    EXPECT_EQ(third, 16u);
    // Written out of order, as the composer does with the header.
    ASSERT_TRUE(sut.writeAt(third, "CCCCCCCC", 8));
    ASSERT_TRUE(sut.writeAt(first, "AAA", 3));
    ASSERT_TRUE(sut.writeAt(second, "BBBBB", 5));
    EXPECT_EQ(sut.size(), 24u);
    // The alignment gaps, 5 bytes after "AAA" and 3 after "BBBBB", read back as zeros because
    // nothing was written there.
    EXPECT_EQ(scratch.contents(), QByteArray("AAA\0\0\0\0\0BBBBB\0\0\0CCCCCCCC", 24));
    EXPECT_FALSE(sut.failed());
}

struct StringCase
{
    const char *name;
    QByteArray utf8;
    std::u16string expected;
};

class MinidumpStrings : public ::testing::TestWithParam<StringCase>
{
};

TEST_P(MinidumpStrings, BecomeLengthPrefixedUtf16WithATerminator)
{
    const StringCase &c = GetParam();
    ScratchFile scratch;
    MinidumpFileWriter sut(scratch.fd());
    std::uint32_t padding = 0;
    // A 1-byte reservation moves the string off offset 0, so the expected rva of 8 also checks
    // that strings are aligned.
    ASSERT_TRUE(sut.reserve(1, padding));
    std::uint32_t rva = 0;
    ASSERT_TRUE(
        sut.appendUtf8String(c.utf8.constData(), static_cast<std::size_t>(c.utf8.size()), rva));
    EXPECT_EQ(rva, 8u);
    const DumpBytes dump(scratch.contents());
    // The length prefix counts UTF-16 bytes without the NUL; for the Ascii case, 18 code units
    // give 36.
    EXPECT_EQ(dump.at<std::uint32_t>(rva), c.expected.size() * 2);
    EXPECT_EQ(dump.string(rva), QString::fromStdU16String(c.expected));
    // The record is 4 bytes of length, 2 bytes per code unit and a 2-byte NUL; for Empty that ends
    // at 8 + 4 + 0 + 2 = 14.
    EXPECT_EQ(dump.size(), static_cast<qsizetype>(rva + 4 + c.expected.size() * 2 + 2));
}

// Each case's name becomes its test name through the lambda. The malformed cases expect one U+FFFD
// for each offending byte rather than one per sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinidumpStrings,
    ::testing::Values(
        StringCase{"Ascii", "/usr/lib/libc.so.6", u"/usr/lib/libc.so.6"},
        StringCase{"Empty", "", u""},
        StringCase{"TwoAndThreeByteForms", "\xC3\xA9\xE2\x82\xAC", u"\u00e9\u20ac"},
        StringCase{"FourByteFormBecomesSurrogatePair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        StringCase{"StrayByte",
                   "a\xFF"
                   "b",
                   u"a\xFFFD"
                   "b"},
        StringCase{"CutShortAtTheEnd", "a\xE2\x82", u"a\xFFFD\xFFFD"},
        StringCase{"OverlongForm", "\xC0\xAF", u"\xFFFD\xFFFD"},
        StringCase{"EncodedSurrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
        // Longer than the writer's chunk, with a pair straddling the chunk edge.
        StringCase{"Long", QByteArray(255, 'x') + "\xF0\x9F\x98\x80" + QByteArray(300, 'y'),
                   std::u16string(255, u'x') + u"\xD83D\xDE00" + std::u16string(300, u'y')}),
    [](const auto &info) { return std::string(info.param.name); });

// Copies one page starting halfway into a two-page mapping whose second page is unreadable, so
// half the copy is real data and half must be zeros.
TEST(MinidumpFileWriter, CopiesReadableMemoryAndStoresUnreadablePagesAsZeros)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *mapping =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto *bytes = static_cast<unsigned char *>(mapping);
    for (std::size_t i = 0; i < 2 * page; ++i) {
        // A pattern that changes from byte to byte, so a shifted copy would not match the
        // original.
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    // Makes the second page unreadable while it stays mapped.
    ASSERT_EQ(mprotect(bytes + page, page, PROT_NONE), 0);

    ScratchFile scratch;
    MinidumpFileWriter sut(scratch.fd());
    LocationDescriptor where{};
    ASSERT_TRUE(
        sut.appendProcessMemory(reinterpret_cast<std::uint64_t>(bytes) + page / 2, page, where));
    const QByteArray copy = DumpBytes(scratch.contents()).bytes(where);
    ASSERT_EQ(copy.size(), static_cast<qsizetype>(page));
    EXPECT_EQ(copy.left(page / 2), QByteArray(reinterpret_cast<char *>(bytes) + page / 2,
                                              static_cast<qsizetype>(page / 2)));
    EXPECT_EQ(copy.mid(page / 2), QByteArray(static_cast<qsizetype>(page / 2), '\0'));
    munmap(mapping, 2 * page);
}

// 40000 bytes force several read and write rounds. The 3-byte reservation before them moves the
// copy to rva 8.
TEST(MinidumpFileWriter, CopiesAFileLongerThanItsChunk)
{
    QTemporaryDir dir;
    QFile source(dir.filePath(QStringLiteral("source")));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    QByteArray content;
    for (int i = 0; i < 40000; ++i) {
        content.append(static_cast<char>('a' + i % 26));
    }
    source.write(content);
    source.close();
    const int fd = ::open(source.fileName().toUtf8().constData(), O_RDONLY);
    ASSERT_GE(fd, 0);

    ScratchFile scratch;
    MinidumpFileWriter sut(scratch.fd());
    std::uint32_t first = 0;
    ASSERT_TRUE(sut.reserve(3, first));
    LocationDescriptor where{};
    ASSERT_TRUE(sut.appendFileContents(fd, where));
    ::close(fd);
    EXPECT_EQ(where.rva, 8u);
    EXPECT_EQ(DumpBytes(scratch.contents()).bytes(where), content);
    // The 8 bytes of the aligned first reservation plus the 40000 copied bytes.
    EXPECT_EQ(sut.size(), 8u + 40000u);
}

// A descriptor opened read-only makes the first write fail.
TEST(MinidumpFileWriter, FirstFailedWriteFailsEverythingAfter)
{
    QTemporaryDir dir;
    const QByteArray path = dir.filePath(QStringLiteral("read-only")).toUtf8();
    const int fd = ::open(path.constData(), O_CREAT | O_RDONLY, 0600);
    ASSERT_GE(fd, 0);
    MinidumpFileWriter sut(fd);
    LocationDescriptor where{};
    EXPECT_FALSE(sut.append("x", 1, where));
    EXPECT_TRUE(sut.failed());
    std::uint32_t rva = 0;
    // Even a reservation, which writes nothing itself, fails once the writer has failed.
    EXPECT_FALSE(sut.reserve(1, rva));
    ::close(fd);
}

// After 8 bytes, reserving UINT32_MAX more would end at 4294967303, past the largest 32-bit offset
// of 4294967295.
TEST(MinidumpFileWriter, RefusesOffsetsBeyondThirtyTwoBits)
{
    ScratchFile scratch;
    MinidumpFileWriter sut(scratch.fd());
    std::uint32_t rva = 0;
    ASSERT_TRUE(sut.reserve(8, rva));
    EXPECT_FALSE(sut.reserve(UINT32_MAX, rva));
    // The refusal also counts as a failure and sticks.
    EXPECT_TRUE(sut.failed());
}

}  // namespace
