#pragma once

#include "Foundation/BreakPadSDK/minidump/MinidumpFileWriter.h"
#include "Foundation/Platform/CrashContext.h"

namespace minidump {

// A thread's x86-64 register record: the crashed thread's from the signal's machine context, or
// another thread's as it was recorded when that thread was stopped. For the crashed thread the
// exception stream and the thread list both point at the one written record.
class CpuContextWriter
{
public:
    explicit CpuContextWriter(const platform::CrashContext &crash)
        : m_gregs(crash.context.uc_mcontext.gregs),
          m_fpState(crash.hasFpState ? &crash.fpState : nullptr)
    {
    }
    explicit CpuContextWriter(const platform::ThreadRegisters &thread)
        : m_gregs(thread.gregs), m_fpState(thread.hasFpState ? &thread.fpState : nullptr)
    {
    }

    static ContextAmd64 convert(const platform::CrashContext &crash);
    // `fpState` may be null: the record then has no floating-point part.
    static ContextAmd64 convert(const greg_t *gregs, const struct _libc_fpstate *fpState);
    bool write(MinidumpFileWriter &file, LocationDescriptor &where) const;

private:
    const greg_t *m_gregs;
    const struct _libc_fpstate *m_fpState;
};

}  // namespace minidump
