/*
 * Drives writeMinidump end to end on the test process itself, with crash contexts built by
 * getcontext, and parses the result with DumpBytes. The tests check that every stream type is
 * present and holds the crash's values, that the crashed thread's stack copy includes known bytes,
 * and how the stack range is chosen. The range cases cover a stack pointer just below the stack
 * mapping, a main-thread stack cut at the argument area, and another thread's stack that the main
 * thread's bound does not cut. One test checks that an unwritable descriptor makes the call fail.
 */
#include "Foundation/BreakPadSDK/minidump/MinidumpWriter.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <thread>

#include <QTemporaryDir>

#include "Foundation/BreakPadSDK/minidump/MinidumpTestFile.h"
#include "Foundation/BreakPadSDK/minidump/ProcMaps.h"
#include "Foundation/Platform/CrashSignalHandler.h"

using minidump::testing::DumpBytes;
using minidump::testing::ScratchFile;

namespace {

TEST(MinidumpWriter, WritesEveryStreamAroundTheCrashedThread)
{
    // A pattern on this thread's stack, above the captured stack pointer.
    volatile unsigned char marker[64];
    for (std::size_t i = 0; i < sizeof(marker); ++i) {
        // Known bytes, declared before getcontext, so they sit in this frame above the stack
        // pointer that getcontext captures.
        marker[i] = static_cast<unsigned char>(0xA0 + i);
    }
    platform::CrashContext crash;
    ASSERT_EQ(getcontext(&crash.context), 0);
    crash.context.uc_mcontext.fpregs = nullptr;
    crash.pid = getpid();
    crash.tid = static_cast<pid_t>(syscall(SYS_gettid));
    crash.signo = SIGSEGV;
    crash.code = SEGV_MAPERR;
    crash.faultAddress = 0x10;
    crash.onlineProcessors = 6;
    // A nonzero start time turns on the process-times flag, so flags1 is expected to be 1 | 2 = 3.
    crash.processStartTime = 1766000000;
    crash.userTimeSeconds = 7;

    ScratchFile scratch;
    ASSERT_TRUE(minidump::writeMinidump(scratch.fd(), crash));
    const DumpBytes dump(scratch.contents());

    const auto header = dump.at<minidump::Header>(0);
    EXPECT_EQ(header.signature, 0x504d444du);
    // Only the low 16 bits are compared with the version constant.
    EXPECT_EQ(header.version & 0xffff, 0xa793u);
    std::set<std::uint32_t> types;
    for (std::uint32_t i = 0; i < header.numberOfStreams; ++i) {
        // 12 is sizeof(Directory).
        types.insert(dump.at<minidump::Directory>(header.streamDirectoryRva + i * 12).streamType);
    }
    // All seven stream types, each exactly once.
    EXPECT_EQ(types, (std::set<std::uint32_t>{3, 4, 5, 6, 7, 15, 0x47670009}));

    EXPECT_EQ(dump.at<minidump::SystemInfo>(dump.stream(7).location.rva).numberOfProcessors, 6);
    const auto misc = dump.at<minidump::MiscInfo>(dump.stream(15).location.rva);
    EXPECT_EQ(misc.flags1, 3u);
    EXPECT_EQ(misc.processCreateTime, 1766000000u);
    EXPECT_EQ(misc.processUserTime, 7u);

    const auto exception = dump.at<minidump::ExceptionStream>(dump.stream(6).location.rva);
    EXPECT_EQ(exception.threadId, static_cast<std::uint32_t>(crash.tid));
    EXPECT_EQ(exception.exceptionRecord.exceptionCode, static_cast<std::uint32_t>(SIGSEGV));
    const auto context = dump.at<minidump::ContextAmd64>(exception.threadContext.rva);
    const auto sp = static_cast<std::uint64_t>(crash.context.uc_mcontext.gregs[REG_RSP]);
    EXPECT_EQ(context.rsp, sp);
    EXPECT_EQ(context.rip, static_cast<std::uint64_t>(crash.context.uc_mcontext.gregs[REG_RIP]));

    const auto threads = dump.stream(3).location.rva;
    // Thread and memory lists begin with a 32-bit count, so their first record sits at +4.
    ASSERT_EQ(dump.at<std::uint32_t>(threads), 1u);
    const auto thread = dump.at<minidump::Thread>(threads + 4);
    EXPECT_EQ(thread.threadId, static_cast<std::uint32_t>(crash.tid));
    // The crashed thread's register record is written once, and the thread list and the exception
    // stream both point at it.
    EXPECT_EQ(thread.threadContext.rva, exception.threadContext.rva);
    // The red zone lies inside the stack mapping, so findStack starts the copy 128 bytes below the
    // stack pointer.
    EXPECT_EQ(thread.stack.startOfMemoryRange, sp - minidump::kRedZoneBytes);

    // The memory list holds that same stack copy, and the copy holds the marker.
    const auto memory = dump.stream(5).location.rva;
    ASSERT_EQ(dump.at<std::uint32_t>(memory), 1u);
    const auto region = dump.at<minidump::MemoryDescriptor>(memory + 4);
    EXPECT_EQ(region.startOfMemoryRange, thread.stack.startOfMemoryRange);
    EXPECT_EQ(region.memory.rva, thread.stack.memory.rva);
    const auto markerAddress = reinterpret_cast<std::uint64_t>(&marker[0]);
    ASSERT_GE(markerAddress, region.startOfMemoryRange);
    ASSERT_LE(markerAddress + sizeof(marker), region.startOfMemoryRange + region.memory.dataSize);
    const QByteArray stack = dump.bytes(region.memory);
    const QByteArray copied = stack.mid(
        static_cast<qsizetype>(markerAddress - region.startOfMemoryRange), sizeof(marker));
    for (std::size_t i = 0; i < sizeof(marker); ++i) {
        EXPECT_EQ(static_cast<unsigned char>(copied[static_cast<qsizetype>(i)]), 0xA0 + i) << i;
    }
    // The stack copy stays within the 8 MiB cap.
    EXPECT_LE(region.memory.dataSize, minidump::kMaxStackBytes);
}

TEST(MinidumpWriter, StackPointerInTheGuardBelowTheStackStillKeepsTheStack)
{
    int local = 0;
    minidump::MapsEntry stackMapping;
    ASSERT_TRUE(
        minidump::ProcMapsReader::find(reinterpret_cast<std::uint64_t>(&local), stackMapping));
    platform::CrashContext crash;
    ASSERT_EQ(getcontext(&crash.context), 0);
    crash.context.uc_mcontext.fpregs = nullptr;
    // As after an overflow: just below the lowest stack page.
    crash.context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(stackMapping.start - 64);

    ScratchFile scratch;
    ASSERT_TRUE(minidump::writeMinidump(scratch.fd(), crash));
    const DumpBytes dump(scratch.contents());
    const auto thread = dump.at<minidump::Thread>(dump.stream(3).location.rva + 4);
    // The copy then starts at the mapping's start instead of below the stack pointer.
    EXPECT_EQ(thread.stack.startOfMemoryRange, stackMapping.start);
    EXPECT_EQ(
        thread.stack.memory.dataSize,
        std::min<std::uint64_t>(stackMapping.end - stackMapping.start, minidump::kMaxStackBytes));
}

// A crash context for the calling thread, as the handler records it.
platform::CrashContext crashHere()
{
    platform::CrashContext crash;
    EXPECT_EQ(getcontext(&crash.context), 0);
    crash.context.uc_mcontext.fpregs = nullptr;
    crash.pid = getpid();
    crash.tid = static_cast<pid_t>(syscall(SYS_gettid));
    crash.signo = SIGSEGV;
    // Gives findStack the ceiling that stops the copy before the block the kernel placed on top of
    // the main stack.
    crash.argumentAreaStart = platform::CrashSignalHandler::argumentAreaStart();
    return crash;
}

// Writes a dump of `crash` and returns the stack descriptor of the first Thread record, which is
// the crashed thread's.
minidump::MemoryDescriptor capturedStack(const platform::CrashContext &crash)
{
    ScratchFile scratch;
    EXPECT_TRUE(minidump::writeMinidump(scratch.fd(), crash));
    const DumpBytes dump(scratch.contents());
    return dump.at<minidump::Thread>(dump.stream(3).location.rva + 4).stack;
}

TEST(MinidumpWriter, MainThreadStackEndsBelowTheArgumentsEnvironmentAndAuxiliaryVector)
{
    // Tests run on the main thread, whose stack the kernel topped with that block.
    volatile int local = 0;
    const platform::CrashContext crash = crashHere();
    ASSERT_NE(crash.argumentAreaStart, 0u);
    minidump::MapsEntry stackMapping;
    // The argument area lies inside the main stack mapping; only then does findStack apply the
    // ceiling.
    ASSERT_TRUE(minidump::ProcMapsReader::find(crash.argumentAreaStart, stackMapping));
    ASSERT_TRUE(stackMapping.start <= reinterpret_cast<std::uint64_t>(&local));

    const minidump::MemoryDescriptor stack = capturedStack(crash);
    const std::uint64_t end = stack.startOfMemoryRange + stack.memory.dataSize;
    // The stack copy ends exactly at the ceiling rather than at the mapping's end.
    EXPECT_EQ(end, crash.argumentAreaStart);
    // The cut still keeps this frame's own variable.
    EXPECT_GT(end, reinterpret_cast<std::uint64_t>(&local));
    EXPECT_EQ(stack.startOfMemoryRange,
              static_cast<std::uint64_t>(crash.context.uc_mcontext.gregs[REG_RSP]) -
                  minidump::kRedZoneBytes);
}

// The ceiling lies in the main stack mapping and not in this thread's stack mapping, so findStack
// ignores it and the copy runs to the end of the mapping, up to 8 MiB.
TEST(MinidumpWriter, StackOfAnotherThreadIsNotCutByTheMainThreadsBound)
{
    platform::CrashContext crash;
    minidump::MapsEntry stackMapping;
    bool found = false;
    // A new thread gets a stack mapping of its own, separate from the main thread's.
    std::thread([&] {
        volatile int local = 0;
        crash = crashHere();
        found =
            minidump::ProcMapsReader::find(reinterpret_cast<std::uint64_t>(&local), stackMapping);
        // Written while this thread's stack still exists.
        const minidump::MemoryDescriptor stack = capturedStack(crash);
        const std::uint64_t sp =
            static_cast<std::uint64_t>(crash.context.uc_mcontext.gregs[REG_RSP]);
        EXPECT_EQ(stack.startOfMemoryRange, sp - minidump::kRedZoneBytes);
        // Measured from the copy's start at sp - 128, not from the mapping's start.
        EXPECT_EQ(stack.memory.dataSize,
                  std::min<std::uint64_t>(stackMapping.end - stack.startOfMemoryRange,
                                          minidump::kMaxStackBytes));
    }).join();
    ASSERT_TRUE(found);
    // The ceiling was set the whole time, which shows it was skipped and not simply absent.
    EXPECT_NE(crash.argumentAreaStart, 0u);
}

TEST(MinidumpWriter, UnwritableFileFails)
{
    QTemporaryDir dir;
    const QByteArray path = dir.filePath(QStringLiteral("dump")).toUtf8();
    // Opened read-only, so the writer's first write fails and writeMinidump returns false.
    const int fd = ::open(path.constData(), O_CREAT | O_RDONLY, 0600);
    ASSERT_GE(fd, 0);
    platform::CrashContext crash;
    ASSERT_EQ(getcontext(&crash.context), 0);
    EXPECT_FALSE(minidump::writeMinidump(fd, crash));
    ::close(fd);
}

}  // namespace
