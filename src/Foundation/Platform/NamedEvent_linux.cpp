#include "Foundation/Platform/NamedEvent.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "Foundation/Platform/EintrRetry.h"
#include "Foundation/Platform/ProcessHandle.h"
#include "Foundation/Platform/ScopedFd.h"
#include "Foundation/Platform/ShmName.h"

namespace platform {

// What both processes map. A fresh (zero-filled) object is a not signalled event.
struct NamedEvent::Shared
{
    std::atomic<uint32_t> signaled;  // the futex word: 0 or 1
    std::atomic<uint32_t> waiters;   // processes that may sleep on the word
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);

namespace {

// The pidfd cannot wake a futex, so a wait that also watches a process sleeps in slices.
constexpr int64_t kProcessCheckSliceNs = 10'000'000;

int64_t monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Sleeps while *word is `expected`, until the absolute CLOCK_MONOTONIC time `deadlineNs`.
int futexWaitUntil(std::atomic<uint32_t> *word, uint32_t expected, int64_t deadlineNs)
{
    timespec abs{static_cast<time_t>(deadlineNs / 1'000'000'000),
                 static_cast<long>(deadlineNs % 1'000'000'000)};
    // Not FUTEX_PRIVATE_FLAG: the word is shared with another process.
    return static_cast<int>(::syscall(SYS_futex, reinterpret_cast<uint32_t *>(word),
                                      FUTEX_WAIT_BITSET, expected, &abs, nullptr,
                                      FUTEX_BITSET_MATCH_ANY));
}

int futexWaitForever(std::atomic<uint32_t> *word, uint32_t expected)
{
    return static_cast<int>(::syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT,
                                      expected, nullptr, nullptr, 0));
}

void futexWakeOne(std::atomic<uint32_t> *word)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

}  // namespace

std::string NamedEvent::osName(const std::string &name)
{
    return posixShmName(escapeObjectName(name));
}

std::unique_ptr<NamedEvent> NamedEvent::attach(const std::string &posixName, bool create,
                                               int *error, std::string *reason)
{
    std::unique_ptr<NamedEvent> event(new NamedEvent);
    ShmFailure failure;
    event->m_lease = ShmLease::acquire(
        posixName, create ? ShmLease::Mode::CreateOrOpen : ShmLease::Mode::Open, &failure);
    if (!event->m_lease.isValid()) {
        *error = failure.error;
        if (reason) {
            *reason = failure.reason;
        }
        return nullptr;
    }
    // Ours from here: should the rest fail, its destructor removes the name if nobody holds it.
    // The creator sizes the object right after creating it; sizing it here too is the same
    // operation, so an opener that comes in between is not refused. Reserved, not just sized:
    // the word is written through the mapping, and a page tmpfs cannot back would fault.
    if (!event->m_lease.reserve(0, sizeof(Shared), error)) {
        if (reason) {
            *reason =
                "cannot reserve shared memory for " + posixName + ": " + std::strerror(*error);
        }
        return nullptr;
    }
    void *p =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, event->m_lease.fd(), 0);
    if (p == MAP_FAILED) {
        *error = errno;
        return nullptr;
    }
    event->m_shared = static_cast<Shared *>(p);
    return event;
}

std::unique_ptr<NamedEvent> NamedEvent::create(const std::string &name, int *error,
                                               std::string *reason)
{
    const std::string posix = osName(name);
    if (posix.empty()) {
        *error = posixShmNameError(escapeObjectName(name));
        return nullptr;
    }
    // Nobody holds a leftover of a dead session: it goes, so the new event starts not signalled.
    ShmLease::removeIfUnused(posix);
    // An existing event whose last holder lets go between our open and our mark is gone (as
    // is, where /dev/shm cannot make unnamed objects, a new one swept before our mark): the
    // name is free again and we start over.
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        std::unique_ptr<NamedEvent> event = attach(posix, true, error, reason);
        if (event || *error != ENOENT || attempt == kAttempts) {
            return event;
        }
    }
}

std::unique_ptr<NamedEvent> NamedEvent::open(const std::string &name, int *error,
                                             std::string *reason)
{
    const std::string posix = osName(name);
    if (posix.empty()) {
        *error = posixShmNameError(escapeObjectName(name));
        return nullptr;
    }
    return attach(posix, false, error, reason);
}

bool NamedEvent::removeIfUnused(const std::string &name)
{
    const std::string posix = osName(name);
    return !posix.empty() && ShmLease::removeIfUnused(posix);
}

NamedEvent::~NamedEvent()
{
    if (m_shared) {
        ::munmap(m_shared, sizeof(Shared));
    }
    // The last live holder removes the name, as a Windows event vanishes with its last handle.
    m_lease.release();
}

void NamedEvent::set()
{
    // seq_cst on both sides: either this sees the waiter's count, or the waiter's futex call
    // sees the word already at 1 and does not sleep.
    if (m_shared->signaled.exchange(1) == 0 && m_shared->waiters.load() != 0) {
        futexWakeOne(&m_shared->signaled);
    }
}

NamedEvent::WaitResult NamedEvent::wait(uint32_t timeoutMs, const ProcessHandle *process)
{
    const bool watchProcess = process && process->isValid();
    const bool infinite = timeoutMs == kInfinite;
    const int64_t deadline = infinite ? 0 : monotonicNs() + int64_t(timeoutMs) * 1'000'000;
    for (;;) {
        uint32_t expected = 1;
        if (m_shared->signaled.compare_exchange_strong(expected, 0)) {
            return WaitResult::Signaled;
        }
        if (watchProcess && process->hasExited()) {
            return WaitResult::ProcessEnded;
        }
        const int64_t now = monotonicNs();
        if (!infinite && now >= deadline) {
            return WaitResult::Timeout;
        }
        int r;
        m_shared->waiters.fetch_add(1);
        if (watchProcess) {
            const int64_t until = infinite ? now + kProcessCheckSliceNs
                                           : std::min(deadline, now + kProcessCheckSliceNs);
            r = futexWaitUntil(&m_shared->signaled, 0, until);
        } else if (infinite) {
            r = futexWaitForever(&m_shared->signaled, 0);
        } else {
            r = futexWaitUntil(&m_shared->signaled, 0, deadline);
        }
        const int waitErrno = errno;
        m_shared->waiters.fetch_sub(1);
        if (r != 0 && waitErrno != EAGAIN && waitErrno != EINTR && waitErrno != ETIMEDOUT) {
            m_error = waitErrno;
            return WaitResult::Failed;
        }
    }
}

}  // namespace platform
