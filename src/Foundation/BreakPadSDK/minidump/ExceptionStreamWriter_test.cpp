/*
 * Tests that the crash stream records the thread, signal, code, fault address and register record
 * location, reading them back from the file.
 */
#include "Foundation/BreakPadSDK/minidump/ExceptionStreamWriter.h"

#include <csignal>

#include "Foundation/BreakPadSDK/minidump/MinidumpTestFile.h"

using minidump::testing::DumpBytes;
using minidump::testing::ScratchFile;

namespace {

TEST(ExceptionStreamWriter, NamesTheThreadSignalCodeAddressAndRegisterRecord)
{
    platform::CrashContext crash;
    crash.tid = 4321;
    crash.signo = SIGBUS;
    crash.code = BUS_ADRERR;
    crash.faultAddress = 0xdeadbeef000;
    // The location is dataSize then rva. It is copied into the stream verbatim and need not point
    // at a real record here.
    const minidump::LocationDescriptor context{1232, 0x400};

    ScratchFile scratch;
    minidump::MinidumpFileWriter file(scratch.fd());
    minidump::Directory entry{};
    ASSERT_TRUE(minidump::ExceptionStreamWriter(crash, context).write(file, entry));
    // 6 is the stored stream type and 168 the size of one ExceptionStream record.
    EXPECT_EQ(entry.streamType, 6u);
    EXPECT_EQ(entry.location.dataSize, 168u);
    const auto stream =
        DumpBytes(scratch.contents()).at<minidump::ExceptionStream>(entry.location.rva);
    EXPECT_EQ(stream.threadId, 4321u);
    EXPECT_EQ(stream.exceptionRecord.exceptionCode, static_cast<std::uint32_t>(SIGBUS));
    EXPECT_EQ(stream.exceptionRecord.exceptionFlags, static_cast<std::uint32_t>(BUS_ADRERR));
    EXPECT_EQ(stream.exceptionRecord.exceptionAddress, 0xdeadbeef000u);
    EXPECT_EQ(stream.exceptionRecord.numberParameters, 0u);
    EXPECT_EQ(stream.threadContext.rva, 0x400u);
    EXPECT_EQ(stream.threadContext.dataSize, 1232u);
}

}  // namespace
