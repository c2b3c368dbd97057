#include "Foundation/BreakPadSDK/minidump/ThreadListStreamWriter.h"

#include "Foundation/BreakPadSDK/minidump/MinidumpTestFile.h"

using minidump::testing::DumpBytes;
using minidump::testing::ScratchFile;

namespace {

TEST(ThreadListStreamWriter, ListsTheCrashedThreadWithItsStackAndRegisters)
{
    platform::CrashContext crash;
    crash.tid = 777;
    const minidump::LocationDescriptor context{1232, 0x200};
    const minidump::MemoryDescriptor stack{0x7ffd0000ff80, {0x2080, 0x800}};

    ScratchFile scratch;
    minidump::MinidumpFileWriter file(scratch.fd());
    minidump::Directory entry{};
    ASSERT_TRUE(minidump::ThreadListStreamWriter(crash, context, stack).write(file, entry));
    EXPECT_EQ(entry.streamType, 3u);
    EXPECT_EQ(entry.location.dataSize, 4u + 48u);
    const DumpBytes dump(scratch.contents());
    EXPECT_EQ(dump.at<std::uint32_t>(entry.location.rva), 1u);
    const auto thread = dump.at<minidump::Thread>(entry.location.rva + 4);
    EXPECT_EQ(thread.threadId, 777u);
    EXPECT_EQ(thread.stack.startOfMemoryRange, 0x7ffd0000ff80u);
    EXPECT_EQ(thread.stack.memory.dataSize, 0x2080u);
    EXPECT_EQ(thread.stack.memory.rva, 0x800u);
    EXPECT_EQ(thread.threadContext.rva, 0x200u);
    EXPECT_EQ(thread.threadContext.dataSize, 1232u);
}

}  // namespace
