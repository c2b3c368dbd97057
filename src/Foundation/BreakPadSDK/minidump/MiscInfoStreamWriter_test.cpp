/*
 * Checks the misc-info stream by writing it into a scratch file and reading the record back at the
 * location the writer reported in its directory entry. The tests cover the record's fixed size,
 * its flags word, the process id, and the three process times, which appear only when the start
 * time is known.
 */
#include "Foundation/BreakPadSDK/minidump/MiscInfoStreamWriter.h"

#include "Foundation/BreakPadSDK/minidump/MinidumpTestFile.h"

using minidump::testing::DumpBytes;
using minidump::testing::ScratchFile;

namespace {

// A context with only a pid set still gives the full 24-byte record, and flags1 is 1, the bit the
// record uses for the id alone.
TEST(MiscInfoStreamWriter, CarriesTheProcessIdAndSaysSo)
{
    platform::CrashContext crash;
    crash.pid = 31337;
    ScratchFile scratch;
    minidump::MinidumpFileWriter file(scratch.fd());
    minidump::Directory entry{};
    ASSERT_TRUE(minidump::MiscInfoStreamWriter(crash).write(file, entry));
    EXPECT_EQ(entry.streamType, 15u);
    EXPECT_EQ(entry.location.dataSize, 24u);
    const auto info = DumpBytes(scratch.contents()).at<minidump::MiscInfo>(entry.location.rva);
    EXPECT_EQ(info.sizeOfInfo, 24u);
    EXPECT_EQ(info.flags1, 1u);
    EXPECT_EQ(info.processId, 31337u);
}

TEST(MiscInfoStreamWriter, CarriesTheProcessTimesWhenTheStartIsKnown)
{
    struct Case
    {
        std::uint64_t start, user, kernel;
        std::uint32_t flags, create, userTime, kernelTime;
    };
    // Each row holds inputs, then expectations. The first row has user and kernel times but no
    // start, so flags stay 1 and all three times read 0. A known start raises flags to 3 and
    // copies start, user and kernel through unchanged, even when the times are 0.
    const Case cases[] = {
        // The flag vouches for all three: without the start none of them is given.
        {0, 12, 3, 1, 0, 0, 0},
        {1766000000, 0, 0, 3, 1766000000, 0, 0},
        {1766000000, 5400, 61, 3, 1766000000, 5400, 61},
    };
    for (const Case &c : cases) {
        platform::CrashContext crash;
        crash.pid = 4242;
        crash.processStartTime = c.start;
        crash.userTimeSeconds = c.user;
        crash.kernelTimeSeconds = c.kernel;
        ScratchFile scratch;
        minidump::MinidumpFileWriter file(scratch.fd());
        minidump::Directory entry{};
        ASSERT_TRUE(minidump::MiscInfoStreamWriter(crash).write(file, entry));
        const auto info = DumpBytes(scratch.contents()).at<minidump::MiscInfo>(entry.location.rva);
        EXPECT_EQ(info.sizeOfInfo, 24u);
        // Streaming c.start names the failing row, since all rows share one loop.
        EXPECT_EQ(info.flags1, c.flags) << c.start;
        EXPECT_EQ(info.processId, 4242u);
        EXPECT_EQ(info.processCreateTime, c.create) << c.start;
        EXPECT_EQ(info.processUserTime, c.userTime) << c.start;
        EXPECT_EQ(info.processKernelTime, c.kernelTime) << c.start;
    }
}

}  // namespace
