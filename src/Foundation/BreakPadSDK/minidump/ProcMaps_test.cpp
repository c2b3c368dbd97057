/*
 * Tests the maps parser and reader. A table of single lines checks each field and each rejection
 * rule of parseMapsLine. A written file checks the reader's buffering: skipped bad and overlong
 * lines, many refills, and a last line without a newline. The live maps file checks find() against
 * the stack and this executable.
 */
#include "Foundation/BreakPadSDK/minidump/ProcMaps.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using minidump::MapsEntry;
using minidump::parseMapsLine;
using minidump::ProcMapsReader;

namespace {

// The expected fields matter only when parses is true. name becomes the test's name through the
// instantiation's lambda.
struct LineCase
{
    const char *name;
    const char *line;
    bool parses;
    std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
    const char *perms = "";
    const char *path = "";
};

class MapsLines : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(MapsLines, ParseIntoTheirFields)
{
    const LineCase &c = GetParam();
    MapsEntry entry;
    ASSERT_EQ(parseMapsLine(c.line, std::strlen(c.line), entry), c.parses);
    if (!c.parses) {
        return;
    }
    EXPECT_EQ(entry.start, c.start);
    EXPECT_EQ(entry.end, c.end);
    EXPECT_STREQ(entry.perms, c.perms);
    EXPECT_EQ(entry.offset, c.offset);
    EXPECT_EQ(entry.inode, c.inode);
    EXPECT_EQ(std::string(entry.path, entry.pathLength), c.path);
}

// Accepted cases cover padding before the path, an empty path for an anonymous mapping, a special
// name, a path with spaces kept whole, and the top of the address range. Rejected cases are a
// missing dash, an end before its start, a line cut after perms, a device without a colon, and an
// empty line.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapsLines,
    ::testing::Values(
        LineCase{"FileMapping",
                 "55d0c8a1b000-55d0c8a1d000 r-xp 00002000 fe:01 1234567                    "
                 "/usr/bin/cat",
                 true, 0x55d0c8a1b000, 0x55d0c8a1d000, 0x2000, 1234567, "r-xp", "/usr/bin/cat"},
        LineCase{"Anonymous", "7ffd1000-7ffd3000 rw-p 00000000 00:00 0", true, 0x7ffd1000,
                 0x7ffd3000, 0, 0, "rw-p", ""},
        LineCase{"Special",
                 "7ffd1000-7ffd3000 rw-p 00000000 00:00 0                          [stack]", true,
                 0x7ffd1000, 0x7ffd3000, 0, 0, "rw-p", "[stack]"},
        LineCase{"PathWithBlanks",
                 "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 42 /tmp/a b (deleted)",
                 true, 0xffffffffff600000, 0xffffffffff601000, 0, 42, "--xp", "/tmp/a b (deleted)"},
        LineCase{"NoDash", "7ffd1000 7ffd3000 rw-p 00000000 00:00 0", false},
        LineCase{"EndBeforeStart", "7ffd3000-7ffd1000 rw-p 00000000 00:00 0", false},
        LineCase{"CutShort", "7ffd1000-7ffd3000 rw-p", false},
        LineCase{"NoDevice", "7ffd1000-7ffd3000 rw-p 00000000 0", false},
        LineCase{"Empty", "", false}),
    [](const auto &info) { return std::string(info.param.name); });

// The file holds one good line, one malformed line, a 9000-byte line longer than the 8192-byte
// buffer, an empty line, 400 fillers and a final line without a newline. That gives 1 + 400 + 1 =
// 402 entries, since the malformed, overlong and empty lines are dropped.
TEST(ProcMapsReader, SkipsMalformedAndOverlongLinesAndReadsALastLineWithoutNewline)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("maps"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("1000-2000 r--p 00000000 08:01 11 /lib/a.so\n");
    file.write("garbage line\n");
    file.write("3000-4000 r--p 00000000 08:01 12 /" + QByteArray(9000, 'x') + "\n");
    file.write("\n");
    // Enough lines to need several reads of the buffer.
    for (int i = 0; i < 400; ++i) {
        // Each filler line is about 50 bytes, about 20 KB in all, so the buffer is refilled
        // several times.
        file.write(QStringLiteral("%1-%2 rw-p 00000000 00:00 0 /lib/filler%3.so\n")
                       .arg(0x10000 + i * 0x1000, 0, 16)
                       .arg(0x11000 + i * 0x1000, 0, 16)
                       .arg(i)
                       .toUtf8());
    }
    file.write("5000-6000 r-xp 00001000 08:01 13 /lib/last.so");
    file.close();

    ProcMapsReader sut(path.toUtf8().constData());
    ASSERT_TRUE(sut.isOpen());
    std::vector<std::string> paths;
    MapsEntry entry;
    while (sut.next(entry)) {
        paths.emplace_back(entry.path, entry.pathLength);
    }
    ASSERT_EQ(paths.size(), 402u);
    EXPECT_EQ(paths.front(), "/lib/a.so");
    EXPECT_EQ(paths[1], "/lib/filler0.so");
    EXPECT_EQ(paths[400], "/lib/filler399.so");
    EXPECT_EQ(paths.back(), "/lib/last.so");
    EXPECT_EQ(entry.start, 0x5000u);  // the last successful line is still in `entry`
}

TEST(ProcMapsReader, MissingFileReadsAsNothing)
{
    // A missing file leaves isOpen() false, and next() fails at once.
    ProcMapsReader sut("/nonexistent/maps");
    EXPECT_FALSE(sut.isOpen());
    MapsEntry entry;
    EXPECT_FALSE(sut.next(entry));
}

TEST(ProcMapsReader, FindsTheMappingsOfThisProcess)
{
    int local = 0;
    MapsEntry entry;
    // A local variable lies in the stack mapping, which is readable and writable.
    ASSERT_TRUE(ProcMapsReader::find(reinterpret_cast<std::uint64_t>(&local), entry));
    EXPECT_EQ(std::string(entry.path, entry.pathLength), "[stack]");
    EXPECT_STREQ(entry.perms, "rw-p");

    char exe[4096] = {};
    // readlink does not terminate its result, so the array starts zeroed and one byte is held
    // back.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    ASSERT_TRUE(
        ProcMapsReader::find(reinterpret_cast<std::uint64_t>(&ProcMapsReader::find), entry));
    EXPECT_EQ(std::string(entry.path, entry.pathLength), exe);
    EXPECT_EQ(entry.perms[2], 'x');

    // Address 0 lies in no mapping of this process.
    EXPECT_FALSE(ProcMapsReader::find(0, entry));
}

}  // namespace
