#pragma once

#include <sys/types.h>
#include <sys/ucontext.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// The most threads besides the crashed one that a crash records.
constexpr std::size_t kMaxOtherThreads = 256;

// Another thread's registers at the moment it was stopped for the dump.
struct ThreadRegisters
{
    pid_t tid = 0;
    gregset_t gregs{};
    bool hasFpState = false;
    struct _libc_fpstate fpState
    {
    };  // FXSAVE layout, as in CrashContext
};

// What the fatal-signal handler records about one crash, on the crashed thread, before that
// thread waits for the dump to be written. Plain data: copied by value, nothing to free.
struct CrashContext
{
    pid_t pid = 0;
    pid_t tid = 0;  // the thread that received the signal
    // The process's other threads, stopped while the dump is written; the dump writer's own
    // thread is not among them. `otherThreadCount` entries, none when null.
    const ThreadRegisters *const *otherThreads = nullptr;
    std::size_t otherThreadCount = 0;
    int signo = 0;
    int code = 0;                    // si_code: <= 0 when the signal was sent rather than raised
    std::uint64_t faultAddress = 0;  // si_addr for a fault, else the instruction pointer
    // The lowest address of the block the kernel put at the top of the main thread's stack
    // (argc, the argument and environment vectors and strings, the auxiliary vector): memory
    // from here up is never copied into a dump. 0 when unknown.
    std::uint64_t argumentAreaStart = 0;
    ucontext_t context{};  // uc_mcontext.fpregs is cleared; see fpState
    bool hasFpState = false;
    struct _libc_fpstate fpState
    {
    };  // the x87/SSE save area (FXSAVE layout) at the crash
    // The machine's online processors, whatever this process's affinity; read at installation.
    std::uint32_t onlineProcessors = 0;
    // The process's start in seconds since the epoch, read at installation; 0 when unknown, and
    // then the CPU times below are not reported either.
    std::uint64_t processStartTime = 0;
    // The CPU time all the process's threads had used at the crash, in seconds.
    std::uint64_t userTimeSeconds = 0;
    std::uint64_t kernelTimeSeconds = 0;
};

}  // namespace platform
