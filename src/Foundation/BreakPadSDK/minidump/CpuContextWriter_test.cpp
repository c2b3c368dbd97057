/*
 * Tests for the register conversion. They fill every general register with a distinct value and
 * check that each lands in its named field, with the packed segment word split correctly. They
 * also check that floating-point state is copied byte for byte only when present, and that write
 * appends one record of the expected size that reads back intact.
 */
#include "Foundation/BreakPadSDK/minidump/CpuContextWriter.h"

#include "Foundation/BreakPadSDK/minidump/MinidumpTestFile.h"

using minidump::ContextAmd64;
using minidump::CpuContextWriter;
using minidump::testing::DumpBytes;
using minidump::testing::ScratchFile;

namespace {

// Pairs a gregs index with a pointer to the matching field, so one loop checks every register and
// names any that fails.
struct RegisterCase
{
    int index;
    std::uint64_t ContextAmd64::*member;
    const char *name;
};

// Holds seventeen registers; eflags and the segment word are checked separately because they are
// narrowed or split.
const RegisterCase kRegisters[] = {
    {REG_RAX, &ContextAmd64::rax, "rax"}, {REG_RCX, &ContextAmd64::rcx, "rcx"},
    {REG_RDX, &ContextAmd64::rdx, "rdx"}, {REG_RBX, &ContextAmd64::rbx, "rbx"},
    {REG_RSP, &ContextAmd64::rsp, "rsp"}, {REG_RBP, &ContextAmd64::rbp, "rbp"},
    {REG_RSI, &ContextAmd64::rsi, "rsi"}, {REG_RDI, &ContextAmd64::rdi, "rdi"},
    {REG_R8, &ContextAmd64::r8, "r8"},    {REG_R9, &ContextAmd64::r9, "r9"},
    {REG_R10, &ContextAmd64::r10, "r10"}, {REG_R11, &ContextAmd64::r11, "r11"},
    {REG_R12, &ContextAmd64::r12, "r12"}, {REG_R13, &ContextAmd64::r13, "r13"},
    {REG_R14, &ContextAmd64::r14, "r14"}, {REG_R15, &ContextAmd64::r15, "r15"},
    {REG_RIP, &ContextAmd64::rip, "rip"},
};

// Register i gets 0x1111000000000000 * (i % 15 + 1) + i. For example, i = 1 gives
// 0x2222000000000001, and i = 15 gives 0x1111000000000000 + 15. The low term keeps values distinct
// even where i % 15 repeats.
platform::CrashContext distinctRegisters()
{
    platform::CrashContext crash;
    for (int i = 0; i < NGREG; ++i) {
        crash.context.uc_mcontext.gregs[i] =
            static_cast<greg_t>(0x1111000000000000ULL * (i % 15 + 1) + i);
    }
    // These assignments come after the loop, so they override the pattern values for the flags and
    // segment words.
    crash.context.uc_mcontext.gregs[REG_EFL] = 0x246;
    // cs, gs, fs, ss from the bottom up.
    crash.context.uc_mcontext.gregs[REG_CSGSFS] =
        static_cast<greg_t>(0x002b000000000033ULL | (0x1234ULL << 16) | (0x5678ULL << 32));
    return crash;
}

TEST(CpuContextWriter, EveryGeneralRegisterLandsInItsField)
{
    const platform::CrashContext crash = distinctRegisters();
    const ContextAmd64 out = CpuContextWriter::convert(crash);
    for (const RegisterCase &reg : kRegisters) {
        EXPECT_EQ(out.*reg.member,
                  static_cast<std::uint64_t>(crash.context.uc_mcontext.gregs[reg.index]))
            << reg.name;
    }
    EXPECT_EQ(out.eflags, 0x246u);
    // 0x33, 0x1234, 0x5678 and 0x2b are the four 16-bit fields of the packed word, read bottom up.
    EXPECT_EQ(out.cs, 0x33);
    EXPECT_EQ(out.gs, 0x1234);
    EXPECT_EQ(out.fs, 0x5678);
    EXPECT_EQ(out.ss, 0x2b);
    // Without floating-point state, the flag is absent and mxCsr and all of fltSave stay at the
    // zeros from the memset.
    EXPECT_EQ(out.contextFlags, 0x00100007u);
    EXPECT_EQ(out.mxCsr, 0u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(out.fltSave), 512), QByteArray(512, '\0'));
}

TEST(CpuContextWriter, FloatingPointStateIsCopiedWhenThereIsOne)
{
    platform::CrashContext crash = distinctRegisters();
    crash.hasFpState = true;
    // Each byte is set to its own index (mod 256), so a shifted or partial copy fails the memcmp.
    // mxcsr is then overwritten with a recognisable value.
    auto *raw = reinterpret_cast<unsigned char *>(&crash.fpState);
    for (std::size_t i = 0; i < sizeof(crash.fpState); ++i) {
        raw[i] = static_cast<unsigned char>(i);
    }
    crash.fpState.mxcsr = 0x1f80;
    const ContextAmd64 out = CpuContextWriter::convert(crash);
    // 0x0010000f is the base flags 0x00100007 plus the floating-point bit.
    EXPECT_EQ(out.contextFlags, 0x0010000fu);
    EXPECT_EQ(out.mxCsr, 0x1f80u);
    EXPECT_EQ(std::memcmp(out.fltSave, &crash.fpState, 512), 0);
}

TEST(CpuContextWriter, WritesOneWholeRecord)
{
    const platform::CrashContext crash = distinctRegisters();
    ScratchFile scratch;
    minidump::MinidumpFileWriter file(scratch.fd());
    minidump::LocationDescriptor where{};
    ASSERT_TRUE(CpuContextWriter(crash).write(file, where));
    // 1232 is the size of one ContextAmd64; the record is read back from the offset that write
    // reported.
    EXPECT_EQ(where.dataSize, 1232u);
    const auto written = DumpBytes(scratch.contents()).at<ContextAmd64>(where.rva);
    EXPECT_EQ(written.rip, static_cast<std::uint64_t>(crash.context.uc_mcontext.gregs[REG_RIP]));
    EXPECT_EQ(written.rsp, static_cast<std::uint64_t>(crash.context.uc_mcontext.gregs[REG_RSP]));
}

}  // namespace
