#pragma once

#include <sys/types.h>
#include <sys/ucontext.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Foundation/Platform/CrashContext.h"

namespace platform {

// Holds the process's other threads still for a moment and records each one's registers, from
// inside the process: no ptrace, so no permission is needed and a policy that refuses ptrace
// (seccomp, Yama) changes nothing.
//
// Each thread is sent a real-time signal that nothing else in the process handles. Its handler
// copies the context it interrupted (general registers and the FXSAVE area) into a slot of a
// fixed table, says so, and waits until release(). A thread that does not answer within
// kAnswerWaitMs (stopped by a tracer, every signal blocked, in an uninterruptible sleep) is left
// out; when it answers later it finds its round over and returns at once, touching nothing that
// is being read. A thread that ends before it answers is not waited for. The signal sent as a
// plain kill is ignored; a queued one carries whatever sender and value whoever queued it chose
// (any process of the user can, at any thread), so a slot takes an answer only from the thread
// it asked. The capturing thread keeps the signal blocked until release().
//
// capture() and release() use no heap and no locks: they run while a crashed thread may hold
// any. At most one object exists at a time; capture() and release() are for one thread.
class ThreadCapture
{
public:
    static constexpr std::size_t kCapacity = kMaxOtherThreads;
    // For all threads together.
    static constexpr int kAnswerWaitMs = 1000;

    // Takes the highest real-time signal whose disposition is still the default and handles it
    // (on the alternate signal stack where a thread has one; interrupted calls restart). Null
    // when an object exists already or no such signal is left.
    static std::unique_ptr<ThreadCapture> install();

    // Puts back the signal's previous disposition, unless a thread left out may still answer:
    // the handler then stays, so that late answer cannot take the default action (the end of
    // the process).
    ~ThreadCapture();
    ThreadCapture(const ThreadCapture &) = delete;
    ThreadCapture &operator=(const ThreadCapture &) = delete;

    int signal() const { return m_signal; }

    // Stops every thread listed in /proc/self/task except the calling one and `skip`, at most
    // kCapacity of them, and waits (bounded) for their registers. Returns how many answered;
    // threads() lists them. Call release() before the next capture().
    std::size_t capture(pid_t skip);
    const ThreadRegisters *const *threads() const { return m_captured; }

    // Lets the captured threads go on from where they were stopped, and takes the signal on the
    // calling thread again when it did before capture().
    void release();

    // The latest capture()'s round, which its signals carry; rounds go on from one object to
    // the next.
    std::uint32_t round() const { return m_round; }

    // For a thread that waits inside a fatal-signal handler: a capture records `context`, where
    // it failed, rather than the handler's frames on its signal stack, away from its own stack.
    // Null: where it is stopped. For the calling thread; async-signal-safe.
    static void setStandInContext(const ucontext_t *context);

private:
    ThreadCapture() = default;
    // Gives up the asked threads of `round` that have ended; returns how many.
    int markEnded(pid_t pid, std::uint32_t round);

    int m_signal = 0;
    struct sigaction m_previous
    {
    };
    std::uint32_t m_round = 0;
    bool m_leftSomeOut = false;
    bool m_unblockAtRelease = false;
    std::size_t m_asked[kCapacity] = {};
    std::size_t m_askedCount = 0;
    const ThreadRegisters *m_captured[kCapacity] = {};
};

}  // namespace platform
