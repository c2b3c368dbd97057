/*
 * Turns a Linux signal machine context into the minidump x86-64 register record. The general
 * registers come from gregs, and the fxsave-style floating-point state is added only when one is
 * present. write converts the pointers stored by a constructor at the moment it is called and
 * appends the record to the file.
 */
#include "Foundation/BreakPadSDK/minidump/CpuContextWriter.h"

#include <cstring>

namespace minidump {

ContextAmd64 CpuContextWriter::convert(const platform::CrashContext &crash)
{
    // The floating-point pointer is passed only when hasFpState is set, which is what decides the
    // floating-point flag below.
    return convert(crash.context.uc_mcontext.gregs, crash.hasFpState ? &crash.fpState : nullptr);
}

ContextAmd64 CpuContextWriter::convert(const greg_t *gregs, const struct _libc_fpstate *fpState)
{
    ContextAmd64 out;
    // Zeroing first leaves every field that is not set below at zero, including fltSave and mxCsr
    // when there is no floating-point state.
    std::memset(&out, 0, sizeof(out));
    auto reg = [gregs](int index) { return static_cast<std::uint64_t>(gregs[index]); };
    // The tests expect these three flags to combine to 0x00100007; the floating-point flag below
    // raises the value to 0x0010000f.
    out.contextFlags = kContextControl | kContextInteger | kContextSegments;
    out.rax = reg(REG_RAX);
    out.rcx = reg(REG_RCX);
    out.rdx = reg(REG_RDX);
    out.rbx = reg(REG_RBX);
    out.rsp = reg(REG_RSP);
    out.rbp = reg(REG_RBP);
    out.rsi = reg(REG_RSI);
    out.rdi = reg(REG_RDI);
    out.r8 = reg(REG_R8);
    out.r9 = reg(REG_R9);
    out.r10 = reg(REG_R10);
    out.r11 = reg(REG_R11);
    out.r12 = reg(REG_R12);
    out.r13 = reg(REG_R13);
    out.r14 = reg(REG_R14);
    out.r15 = reg(REG_R15);
    out.rip = reg(REG_RIP);
    // gregs holds 64-bit words; only the low 32 bits of the flags word are kept.
    out.eflags = static_cast<std::uint32_t>(reg(REG_EFL));
    // The kernel packs cs, gs, fs and ss into one word, 16 bits each from the bottom.
    const std::uint64_t segments = reg(REG_CSGSFS);
    out.cs = static_cast<std::uint16_t>(segments);
    out.gs = static_cast<std::uint16_t>(segments >> 16);
    out.fs = static_cast<std::uint16_t>(segments >> 32);
    out.ss = static_cast<std::uint16_t>(segments >> 48);
    if (fpState) {
        // The sizes must match so that this single memcpy copies the whole floating-point area;
        // the tests compare 512 bytes.
        static_assert(sizeof(*fpState) == sizeof(out.fltSave));
        std::memcpy(out.fltSave, fpState, sizeof(out.fltSave));
        // mxcsr is also copied into its own field, apart from its copy inside fltSave.
        out.mxCsr = fpState->mxcsr;
        out.contextFlags |= kContextFloatingPoint;
    }
    return out;
}

bool CpuContextWriter::write(MinidumpFileWriter &file, LocationDescriptor &where) const
{
    // The registers are read through the stored pointers only now, so the context they point into
    // must still be alive when write runs.
    const ContextAmd64 context = convert(m_gregs, m_fpState);
    return file.append(&context, sizeof(context), where);
}

}  // namespace minidump
