#include "Foundation/Platform/TerminationSignals.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>

namespace platform {

namespace {

constexpr std::size_t kSignalCount = sizeof(TerminationSignals::kSignals) / sizeof(int);

std::atomic<int> s_caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores it");
// The handler writes to s_writeFd, the write end of s_pipe (read end at 0, write end at 1).
std::atomic<int> s_writeFd{-1};
std::atomic<TerminationSignals::ForcedEndAction> s_forcedEndAction{nullptr};
static_assert(std::atomic<TerminationSignals::ForcedEndAction>::is_always_lock_free,
              "the signal handler reads it");
// Who ends the process: a termination signal or a crash's handling, whichever claims it first.
enum Ending : int
{
    kNotEnding = 0,
    kBySignal = 1,
    kByCrash = 2,
};
std::atomic<int> s_ending{kNotEnding};
static_assert(std::atomic<int>::is_always_lock_free && sizeof(std::atomic<int>) == sizeof(int),
              "a futex word, claimed in signal handlers");
int s_pipe[2] = {-1, -1};
bool s_catching = false;
bool s_replaced[kSignalCount] = {};
struct sigaction s_previous[kSignalCount] = {};

// Ends the process by `signo`'s default action, as if it had never been caught. Only
// async-signal-safe calls: the signal handler uses it too.
[[noreturn]] void endBySignal(int signo)
{
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signo, &defaultAction, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signo);
    // Not reached: the default action of each of these signals ends the process.
    ::_exit(128 + signo);
}

// False while a crash is being handled: that handling ends the process instead.
bool claimEndBySignal()
{
    int seen = kNotEnding;
    return s_ending.compare_exchange_strong(seen, kBySignal) || seen == kBySignal;
}

void onSignal(int signo)
{
    const int savedErrno = errno;
    int none = 0;
    if (!s_caught.compare_exchange_strong(none, signo)) {
        // This may be the very thread that writes the dump or the report: it must go on.
        if (!claimEndBySignal()) {
            errno = savedErrno;
            return;
        }
        if (const TerminationSignals::ForcedEndAction action = s_forcedEndAction.load()) {
            action();
        }
        endBySignal(signo);
    }
    const int fd = s_writeFd.load();
    if (fd >= 0) {
        const char byte = static_cast<char>(signo);
        // Non-blocking: a full pipe is readable already, which is all the reader needs.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void restoreDispositions()
{
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (s_replaced[i]) {
            ::sigaction(TerminationSignals::kSignals[i], &s_previous[i], nullptr);
            s_replaced[i] = false;
        }
    }
}

}  // namespace

bool TerminationSignals::catchSignals()
{
    if (s_catching) {
        return true;
    }
    // Made once and kept: a handler still running on another thread may write to it.
    if (s_pipe[0] < 0) {
        if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            s_pipe[0] = s_pipe[1] = -1;
            return false;
        }
        s_writeFd.store(s_pipe[1]);
    }

    struct sigaction action = {};
    action.sa_handler = &onSignal;
    // Restarted calls: the rest of the process goes on undisturbed until the request is seen.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signo : kSignals) {
        sigaddset(&action.sa_mask, signo);
    }
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction previous = {};
        bool ok = ::sigaction(kSignals[i], nullptr, &previous) == 0;
        // Ignored on purpose by whoever started us (nohup, a background job): keep it so.
        if (ok && previous.sa_handler == SIG_IGN && !(previous.sa_flags & SA_SIGINFO)) {
            continue;
        }
        ok = ok && ::sigaction(kSignals[i], &action, &s_previous[i]) == 0;
        if (!ok) {
            const int error = errno;
            restoreDispositions();
            errno = error;
            return false;
        }
        s_replaced[i] = true;
    }
    s_catching = true;
    return true;
}

int TerminationSignals::fd()
{
    return s_catching ? s_pipe[0] : -1;
}

int TerminationSignals::caught()
{
    return s_caught.load();
}

void TerminationSignals::endByCaughtSignal()
{
    // Before the dispositions go back: a signal's default action must not cut a crash short.
    const int signo = s_caught.load();
    while (signo != 0 && !claimEndBySignal()) {
        syscall(SYS_futex, reinterpret_cast<int *>(&s_ending), FUTEX_WAIT_PRIVATE, kByCrash,
                nullptr, nullptr, 0);
    }
    if (s_catching) {
        restoreDispositions();
        s_catching = false;
    }
    if (signo == 0) {
        return;
    }
    endBySignal(signo);
}

bool TerminationSignals::holdForCrash()
{
    int seen = kNotEnding;
    return s_ending.compare_exchange_strong(seen, kByCrash);
}

void TerminationSignals::releaseCrashHold()
{
    int seen = kByCrash;
    if (s_ending.compare_exchange_strong(seen, kNotEnding)) {
        syscall(SYS_futex, reinterpret_cast<int *>(&s_ending), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                nullptr, 0);
    }
}

void TerminationSignals::setForcedEndAction(ForcedEndAction action)
{
    s_forcedEndAction.store(action);
}

void TerminationSignals::clearCaught()
{
    s_caught.store(0);
    char bytes[16];
    while (s_pipe[0] >= 0 && ::read(s_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

}  // namespace platform
