#include "Foundation/Platform/ThreadCapture.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "Foundation/Platform/EintrRetry.h"

namespace platform {

namespace {

// A slot's state word: the round that asked for it, then its phase in the low byte. The round
// keeps an answer to an earlier round from passing for one to the current round.
enum Phase : std::uint64_t
{
    kFree = 0,
    kAsked = 1,
    kFilling = 2,    // its thread is copying its registers in
    kFilled = 3,     // ready to be read; its thread waits for the release
    kMissed = 4,     // no answer in time, or the signal could not be sent
    kAbandoned = 5,  // given up while its thread was copying: not reused until that thread is out
};

std::uint64_t stateOf(std::uint32_t round, Phase phase)
{
    return (static_cast<std::uint64_t>(round) << 8) | phase;
}

Phase phaseOf(std::uint64_t state)
{
    return static_cast<Phase>(state & 0xff);
}

struct Slot
{
    std::atomic<std::uint64_t> state{kFree};
    // The thread asked to fill it. Whoever queues the signal chooses its sender's pid and its
    // value, so only this thread may answer: another would put its registers under this id.
    std::atomic<pid_t> asked{0};
    ThreadRegisters registers;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "written in a signal handler");

// Static, so a late answer finds its slot even after the object is gone.
Slot g_slots[ThreadCapture::kCapacity];
std::atomic<int> g_answered{0};
std::atomic<std::uint32_t> g_released{0};
std::atomic<bool> g_exists{false};
// The last round of any object: a later object's rounds never meet an earlier one's answers.
std::atomic<std::uint32_t> g_lastRound{0};
// Initial-exec: read in a signal handler, where a first access must not allocate.
thread_local const ucontext_t *t_standIn __attribute__((tls_model("initial-exec"))) = nullptr;
// How often the wait looks for asked threads that have ended: their signal is never taken.
constexpr long kGoneCheckNs = 10 * 1000 * 1000;
static_assert(sizeof(std::atomic<int>) == sizeof(int) &&
                  sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "futex words");

void futexWait(void *word, std::uint32_t expected, const timespec *timeout)
{
    // Spurious wake-ups and EINTR are fine: every caller re-checks the word.
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futexWake(void *word)
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool releasedFor(std::uint32_t released, std::uint32_t round)
{
    return static_cast<std::int32_t>(released - round) >= 0;
}

void answer(const siginfo_t *info, const ucontext_t *interrupted)
{
    const ucontext_t *context = t_standIn ? t_standIn : interrupted;
    const auto value = reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr);
    const auto round = static_cast<std::uint32_t>(value >> 32);
    const std::size_t index = value & 0xffffffffu;
    if (index >= ThreadCapture::kCapacity) {
        return;
    }
    Slot &slot = g_slots[index];
    if (slot.asked.load() != static_cast<pid_t>(syscall(SYS_gettid))) {
        return;
    }
    // A slot is asked anew only after its state has left `round`: a thread asked in an
    // earlier round of this slot cannot pass here.
    std::uint64_t expected = stateOf(round, kAsked);
    if (!slot.state.compare_exchange_strong(expected, stateOf(round, kFilling))) {
        return;  // its round is over
    }
    std::memcpy(slot.registers.gregs, context->uc_mcontext.gregs, sizeof(slot.registers.gregs));
    slot.registers.hasFpState = context->uc_mcontext.fpregs != nullptr;
    if (slot.registers.hasFpState) {
        std::memcpy(&slot.registers.fpState, context->uc_mcontext.fpregs,
                    sizeof(slot.registers.fpState));
    }
    expected = stateOf(round, kFilling);
    if (!slot.state.compare_exchange_strong(expected, stateOf(round, kFilled))) {
        // Given up on meanwhile: nobody reads it, and it may serve a later round.
        slot.state.store(stateOf(round, kMissed));
        return;
    }
    g_answered.fetch_add(1);
    futexWake(&g_answered);
    for (;;) {
        const std::uint32_t released = g_released.load();
        if (releasedFor(released, round)) {
            return;
        }
        futexWait(&g_released, released, nullptr);
    }
}

void onCaptureSignal(int, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    // A cheap filter for stray signals only: the sender chooses both fields. answer() decides.
    if (info->si_code == SI_QUEUE && info->si_pid == static_cast<pid_t>(syscall(SYS_getpid))) {
        answer(info, static_cast<const ucontext_t *>(context));
    }
    errno = savedErrno;
}

// A thread id from a /proc/self/task entry's name; 0 for "." and "..".
pid_t parseTid(const char *name)
{
    long value = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9' || value > INT_MAX / 10) {
            return 0;
        }
        value = value * 10 + (*name - '0');
    }
    return static_cast<pid_t>(value);
}

struct LinuxDirent64
{
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

timespec monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// `deadline` - now, or false when it has passed.
bool remainingUntil(const timespec &deadline, timespec &remaining)
{
    const timespec now = monotonicNow();
    long long ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                   (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0) {
        return false;
    }
    remaining.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    remaining.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return true;
}

}  // namespace

std::unique_ptr<ThreadCapture> ThreadCapture::install()
{
    bool exists = false;
    if (!g_exists.compare_exchange_strong(exists, true)) {
        return nullptr;
    }
    std::unique_ptr<ThreadCapture> capture(new ThreadCapture());
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = &onCaptureSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    // From the top: libraries that take one for themselves mostly count up from SIGRTMIN.
    for (int signo = SIGRTMAX; signo >= SIGRTMIN; --signo) {
        struct sigaction current;
        if (sigaction(signo, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
            current.sa_handler != SIG_DFL) {
            continue;
        }
        if (sigaction(signo, &action, &capture->m_previous) == 0) {
            capture->m_signal = signo;
            capture->m_round = g_lastRound.load();
            return capture;
        }
    }
    g_exists.store(false);
    return nullptr;
}

ThreadCapture::~ThreadCapture()
{
    if (!m_leftSomeOut) {
        sigaction(m_signal, &m_previous, nullptr);
    }
    g_exists.store(false);
}

std::size_t ThreadCapture::capture(pid_t skip)
{
    std::size_t count = 0;
    m_askedCount = 0;
    if (++m_round == 0) {
        ++m_round;
    }
    const std::uint32_t round = m_round;
    g_lastRound.store(round);
    g_answered.store(0);
    // Held until release(): signals queued at this thread by anyone (the sender chooses what they
    // carry) wait, rather than run on the stack that writes the dump.
    sigset_t capturing;
    sigemptyset(&capturing);
    sigaddset(&capturing, m_signal);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &capturing, &before);
    m_unblockAtRelease = !sigismember(&before, m_signal);

    const pid_t pid = static_cast<pid_t>(syscall(SYS_getpid));
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    const uid_t uid = getuid();
    const int directory =
        retryOnEintr([] { return ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (directory < 0) {
        return 0;
    }
    int asked = 0;
    std::size_t next = 0;
    alignas(8) char buffer[4096];
    bool full = false;
    while (!full) {
        const long length = syscall(SYS_getdents64, directory, buffer, sizeof(buffer));
        if (length <= 0) {
            break;
        }
        for (long at = 0; at < length;) {
            const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + at);
            at += entry->length;
            const pid_t tid = parseTid(entry->name);
            if (tid <= 0 || tid == self || tid == skip) {
                continue;
            }
            // A slot whose thread is still copying into it from an earlier round stays its own.
            while (next < kCapacity && (phaseOf(g_slots[next].state.load()) == kFilling ||
                                        phaseOf(g_slots[next].state.load()) == kAbandoned)) {
                ++next;
            }
            if (next == kCapacity) {
                full = true;
                break;
            }
            Slot &slot = g_slots[next];
            slot.registers.tid = tid;
            slot.asked.store(tid);
            slot.state.store(stateOf(round, kAsked));
            m_asked[m_askedCount++] = next;
            siginfo_t info;
            std::memset(&info, 0, sizeof(info));
            info.si_signo = m_signal;
            info.si_code = SI_QUEUE;
            info.si_pid = pid;
            info.si_uid = uid;
            info.si_value.sival_ptr =
                reinterpret_cast<void *>((static_cast<std::uintptr_t>(round) << 32) | next);
            if (syscall(SYS_rt_tgsigqueueinfo, pid, tid, m_signal, &info) == 0) {
                ++asked;
            } else {
                slot.state.store(stateOf(round, kMissed));  // gone meanwhile, or queue full
            }
            ++next;
        }
    }
    ::close(directory);

    timespec deadline = monotonicNow();
    deadline.tv_sec += kAnswerWaitMs / 1000;
    deadline.tv_nsec += (kAnswerWaitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int gone = 0;
    for (;;) {
        const int answered = g_answered.load();
        timespec remaining{};
        if (answered + gone >= asked || !remainingUntil(deadline, remaining)) {
            break;
        }
        if (remaining.tv_sec > 0 || remaining.tv_nsec > kGoneCheckNs) {
            remaining = {0, kGoneCheckNs};
        }
        futexWait(&g_answered, static_cast<std::uint32_t>(answered), &remaining);
        gone += markEnded(pid, round);
    }

    // The round ends here: whoever has not answered is left out.
    for (std::size_t i = 0; i < m_askedCount; ++i) {
        Slot &slot = g_slots[m_asked[i]];
        for (;;) {
            std::uint64_t state = slot.state.load();
            if (state == stateOf(round, kAsked) || state == stateOf(round, kFilling)) {
                const Phase to = state == stateOf(round, kAsked) ? kMissed : kAbandoned;
                if (!slot.state.compare_exchange_strong(state, stateOf(round, to))) {
                    continue;
                }
                m_leftSomeOut = true;
            } else if (state == stateOf(round, kFilled)) {
                m_captured[count++] = &slot.registers;
            }
            break;
        }
    }
    return count;
}

int ThreadCapture::markEnded(pid_t pid, std::uint32_t round)
{
    int ended = 0;
    for (std::size_t i = 0; i < m_askedCount; ++i) {
        Slot &slot = g_slots[m_asked[i]];
        std::uint64_t state = stateOf(round, kAsked);
        // A thread that ended with the signal pending (threads end with signals blocked).
        if (slot.state.load() == state && syscall(SYS_tgkill, pid, slot.registers.tid, 0) != 0 &&
            errno == ESRCH && slot.state.compare_exchange_strong(state, stateOf(round, kMissed))) {
            ++ended;
        }
    }
    return ended;
}

void ThreadCapture::setStandInContext(const ucontext_t *context)
{
    t_standIn = context;
}

void ThreadCapture::release()
{
    g_released.store(m_round);
    futexWake(&g_released);
    if (m_unblockAtRelease) {
        m_unblockAtRelease = false;
        sigset_t capturing;
        sigemptyset(&capturing);
        sigaddset(&capturing, m_signal);
        pthread_sigmask(SIG_UNBLOCK, &capturing, nullptr);
    }
}

}  // namespace platform
