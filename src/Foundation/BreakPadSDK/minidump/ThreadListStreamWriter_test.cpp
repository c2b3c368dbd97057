/*
 * Tests the thread list stream by writing it to a scratch file and reading the bytes back at the
 * directory entry's rva. The expected layout is a 32-bit count, then one 48-byte Thread per listed
 * thread in the order they were added.
 */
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
    // The writer stores kThreadListStream, expected here to be 3, and a size of the 4-byte count
    // plus one record.
    EXPECT_EQ(entry.streamType, 3u);
    EXPECT_EQ(entry.location.dataSize, 4u + 48u);
    const DumpBytes dump(scratch.contents());
    EXPECT_EQ(dump.at<std::uint32_t>(entry.location.rva), 1u);
    // The first record starts right after the count, at rva + 4.
    const auto thread = dump.at<minidump::Thread>(entry.location.rva + 4);
    EXPECT_EQ(thread.threadId, 777u);
    EXPECT_EQ(thread.stack.startOfMemoryRange, 0x7ffd0000ff80u);
    EXPECT_EQ(thread.stack.memory.dataSize, 0x2080u);
    EXPECT_EQ(thread.stack.memory.rva, 0x800u);
    EXPECT_EQ(thread.threadContext.rva, 0x200u);
    EXPECT_EQ(thread.threadContext.dataSize, 1232u);
}

TEST(ThreadListStreamWriter, ListsTheCrashedThreadFirstThenEachAddedThreadUpToItsCapacity)
{
    platform::CrashContext crash;
    crash.tid = 700;
    ScratchFile scratch;
    minidump::MinidumpFileWriter file(scratch.fd());
    minidump::ThreadListStreamWriter sut(crash, {1232, 0x100}, {0x7f0000001000, {0x300, 0x900}});
    // A thread whose stack was not found keeps an empty stack range.
    const minidump::MemoryDescriptor noStack{};
    ASSERT_TRUE(sut.add(701, {1232, 0x600}, {0x7f1000002000, {0x1000, 0x2000}}));
    // An all-zero MemoryDescriptor is accepted as it is, and its start and size read back as 0
    // below.
    ASSERT_TRUE(sut.add(702, {1232, 0xb00}, noStack));
    ASSERT_TRUE(sut.add(703, {1232, 0x1000}, {0x7f2000003000, {0x80, 0x4000}}));
    EXPECT_EQ(sut.count(), 4u);

    minidump::Directory entry{};
    ASSERT_TRUE(sut.write(file, entry));
    EXPECT_EQ(entry.streamType, 3u);
    // Four records make 4 + 4 * 48 = 196 bytes.
    EXPECT_EQ(entry.location.dataSize, 4u + 4 * 48u);
    const DumpBytes dump(scratch.contents());
    ASSERT_EQ(dump.at<std::uint32_t>(entry.location.rva), 4u);
    const std::uint32_t ids[] = {700, 701, 702, 703};
    const std::uint32_t contexts[] = {0x100, 0x600, 0xb00, 0x1000};
    const std::uint64_t stacks[] = {0x7f0000001000, 0x7f1000002000, 0, 0x7f2000003000};
    const std::uint32_t stackSizes[] = {0x300, 0x1000, 0, 0x80};
    for (std::size_t i = 0; i < 4; ++i) {
        // Record i lies at rva + 4 + i * 48, so thread 702 at i = 2 starts at rva + 100.
        const auto thread = dump.at<minidump::Thread>(entry.location.rva + 4 + i * 48);
        EXPECT_EQ(thread.threadId, ids[i]) << i;
        EXPECT_EQ(thread.threadContext.rva, contexts[i]) << i;
        EXPECT_EQ(thread.threadContext.dataSize, 1232u) << i;
        EXPECT_EQ(thread.stack.startOfMemoryRange, stacks[i]) << i;
        EXPECT_EQ(thread.stack.memory.dataSize, stackSizes[i]) << i;
        // add zeroes each record before filling it, so fields it never sets read back as 0.
        EXPECT_EQ(thread.suspendCount, 0u) << i;
    }

    // Full: one more is refused and the list stays as it was.
    minidump::ThreadListStreamWriter full(crash, {1232, 0x100}, noStack);
    // The constructor already took one slot, so kCapacity - 1 further adds fill the list exactly.
    for (std::size_t i = 1; i < minidump::ThreadListStreamWriter::kCapacity; ++i) {
        ASSERT_TRUE(full.add(static_cast<std::uint32_t>(1000 + i), {1232, 0x100}, noStack)) << i;
    }
    // add refuses once the count equals kCapacity and leaves the count unchanged.
    EXPECT_FALSE(full.add(5000, {1232, 0x100}, noStack));
    EXPECT_EQ(full.count(), minidump::ThreadListStreamWriter::kCapacity);
    // The capacity must leave room for at least one thread besides the crashed one.
    EXPECT_GE(minidump::ThreadListStreamWriter::kCapacity, 2u);
}

}  // namespace
