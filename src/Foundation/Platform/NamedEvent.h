#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Foundation/Platform/ShmLease.h"

namespace platform {

class ProcessHandle;

// A named auto-reset event shared between processes, with the semantics of a Windows auto-reset
// event: created not signalled; creating a name that a live process holds opens that event in
// whatever state it is in; signalling a signalled event changes nothing; one wait consumes the
// signal. It lives in a small owner-only (0600) POSIX shared-memory object holding a futex word,
// so an idle wait costs no CPU and a signal wakes a waiter without a detour.
//
// Names are free-form ("Global\ZUV_..."); osName() makes them legal, in this one place, for both
// ends. Not copyable or movable; closing (destruction) never throws, and the last live holder
// to close removes the name, as a Windows event vanishes with its last handle.
class NamedEvent
{
public:
    enum class WaitResult
    {
        Signaled,
        ProcessEnded,
        Timeout,
        Failed
    };
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    // Creates the event, or opens it when a live process holds it (a dead process's leftover
    // is replaced by a new, not signalled one). Null with the errno in *error on failure; when
    // the object at the name is not ours alone (it is then refused untouched, see ShmLease),
    // *reason (when given) says whose it is. ENOSPC when /dev/shm cannot back the event.
    static std::unique_ptr<NamedEvent> create(const std::string &name, int *error,
                                              std::string *reason = nullptr);
    // Opens the existing event; ENOENT when there is none. Refuses as `create` does.
    static std::unique_ptr<NamedEvent> open(const std::string &name, int *error,
                                            std::string *reason = nullptr);
    // Removes the name when no live process holds the event. True when it removed it.
    static bool removeIfUnused(const std::string &name);
    // The shm_open name for `name`, or "" when the OS cannot take it (for example a "/" in it).
    static std::string osName(const std::string &name);

    ~NamedEvent();
    NamedEvent(const NamedEvent &) = delete;
    NamedEvent &operator=(const NamedEvent &) = delete;

    // Signals the event and wakes one waiter.
    void set();

    // Waits until the event is signalled (consuming the signal) or, when `process` is given
    // (valid), until that process has ended, whichever comes first; a signal wins over a
    // process end seen in the same check. `timeoutMs` 0 only looks; kInfinite waits without
    // limit. Failed sets error() to the errno. A process end is seen within 10 ms.
    WaitResult wait(uint32_t timeoutMs, const ProcessHandle *process = nullptr);

    int error() const { return m_error; }

private:
    struct Shared;
    NamedEvent() = default;
    static std::unique_ptr<NamedEvent> attach(const std::string &posixName, bool create, int *error,
                                              std::string *reason);

    ShmLease m_lease;
    Shared *m_shared = nullptr;
    int m_error = 0;
};

}  // namespace platform
