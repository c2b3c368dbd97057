#include "Foundation/BreakPadSDK/minidump/MiscInfoStreamWriter.h"

#include "Foundation/BreakPadSDK/minidump/MinidumpTestFile.h"

using minidump::testing::DumpBytes;
using minidump::testing::ScratchFile;

namespace {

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

}  // namespace
