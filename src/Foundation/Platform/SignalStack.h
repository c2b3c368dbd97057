#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace platform {

// An alternate signal stack for the calling thread. Without one, a stack overflow leaves no room
// to run the crash handler: the thread dies by SIGSEGV with no dump. Nor, on a thread near the
// end of its stack, is there room for the frame of any other handled signal (the crash
// capture's, which every thread is sent when another one crashes): the kernel then ends the
// whole process by SIGSEGV. So every thread we start holds one for its whole life
// (startThreadWithSignalStack below, or an object at the top of a thread body we do not start
// ourselves), the crash handling's own threads included.
//
// Construction maps the stack with an inaccessible guard page below it and makes it the calling
// thread's alternate stack; the thread's previous one is kept. isValid() is false when the OS
// refused either step; nothing is changed then. Not copyable or movable.
//
// Destruction on the thread that made it puts the previous alternate stack back (none: the stack
// is disabled, SS_DISABLE), unless the thread has meanwhile chosen another one, and unmaps the
// stack. Destroyed on another thread, it cannot tell whether its thread still uses the stack, so
// the mapping is left in place (a small leak, never a dangling stack).
class SignalStack
{
public:
    SignalStack();
    ~SignalStack();
    SignalStack(const SignalStack &) = delete;
    SignalStack &operator=(const SignalStack &) = delete;

    bool isValid() const { return m_installed; }

    // Usable bytes of every such stack: room for the kernel's signal frame with the thread's full
    // register state (SIGSTKSZ as the running system reports it) and for the crash handler, which
    // does little in signal context. A multiple of the page size, at least 64 KiB.
    static std::size_t size();

private:
    void *m_mapping = nullptr;  // the guard page, then the stack
    std::size_t m_mappingSize = 0;
    bool m_installed = false;
    stack_t m_previous{};
    pid_t m_ownerTid = 0;
};

// pthread_create, with the new thread running `entry(argument)` under a SignalStack of its own,
// released when `entry` returns or the thread exits. `attributes` may be null. Returns 0 or the
// error number pthread_create gave (ENOMEM when the start record cannot be allocated); the thread
// is joined or detached by the caller as usual.
int startThreadWithSignalStack(pthread_t *thread, const pthread_attr_t *attributes,
                               void *(*entry)(void *), void *argument);

}  // namespace platform
