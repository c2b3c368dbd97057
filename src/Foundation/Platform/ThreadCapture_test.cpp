#include "Foundation/Platform/ThreadCapture.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using platform::ThreadCapture;
using platform::ThreadRegisters;

namespace {

pid_t currentTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// A thread that counts until told to stop, after telling its id and where its stack is.
// `blockAll`: every signal blocked, as some library threads keep them.
class Counter
{
public:
    explicit Counter(bool blockAll = false)
        : m_thread([this, blockAll] {
              if (blockAll) {
                  sigset_t all;
                  sigfillset(&all);
                  pthread_sigmask(SIG_BLOCK, &all, nullptr);
              }
              volatile char onStack = 0;
              m_stackAddress.store(reinterpret_cast<std::uintptr_t>(&onStack));
              m_tid.store(currentTid());
              while (!m_stop.load()) {
                  m_count.fetch_add(1);
                  if (blockAll && m_unblock.exchange(false)) {
                      sigset_t all;
                      sigfillset(&all);
                      pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
                  }
              }
          })
    {
        while (m_tid.load() == 0) {
            std::this_thread::yield();
        }
    }
    ~Counter()
    {
        m_stop.store(true);
        m_thread.join();
    }

    pid_t tid() const { return m_tid.load(); }
    std::uintptr_t stackAddress() const { return m_stackAddress.load(); }
    long count() const { return m_count.load(); }
    void unblock() { m_unblock.store(true); }

private:
    std::atomic<pid_t> m_tid{0};
    std::atomic<std::uintptr_t> m_stackAddress{0};
    std::atomic<long> m_count{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_unblock{false};
    std::thread m_thread;
};

std::map<pid_t, const ThreadRegisters *> byTid(const ThreadCapture &capture, std::size_t count)
{
    std::map<pid_t, const ThreadRegisters *> found;
    for (std::size_t i = 0; i < count; ++i) {
        found[capture.threads()[i]->tid] = capture.threads()[i];
    }
    return found;
}

void waitUntilCounting(const Counter &counter)
{
    const long from = counter.count();
    while (counter.count() == from) {
        std::this_thread::yield();
    }
}

TEST(ThreadCapture, HoldsEveryOtherThreadWithItsRegistersUntilReleased)
{
    auto capture = ThreadCapture::install();
    ASSERT_TRUE(capture);
    std::vector<std::unique_ptr<Counter>> counters;
    for (int i = 0; i < 3; ++i) {
        counters.push_back(std::make_unique<Counter>());
    }
    const Counter skipped;

    const std::size_t count = capture->capture(skipped.tid());
    const auto found = byTid(*capture, count);
    std::vector<long> held;
    for (const auto &counter : counters) {
        held.push_back(counter->count());
    }
    // Nothing of a held thread moves, however long the dump takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (std::size_t i = 0; i < counters.size(); ++i) {
        EXPECT_EQ(counters[i]->count(), held[i]) << i;
    }
    waitUntilCounting(skipped);  // not held
    capture->release();

    EXPECT_EQ(found.count(currentTid()), 0u);
    EXPECT_EQ(found.count(skipped.tid()), 0u);
    for (const auto &counter : counters) {
        const auto it = found.find(counter->tid());
        ASSERT_NE(it, found.end()) << counter->tid();
        const ThreadRegisters &registers = *it->second;
        // Stopped in its loop, on its own stack, near the local it told us about.
        const auto sp = static_cast<std::uintptr_t>(registers.gregs[REG_RSP]);
        EXPECT_LE(sp, counter->stackAddress());
        EXPECT_LT(counter->stackAddress() - sp, 64u * 1024u);
        EXPECT_NE(registers.gregs[REG_RIP], 0);
        EXPECT_TRUE(registers.hasFpState);
        EXPECT_EQ(registers.fpState.mxcsr & 0x1f80u, 0x1f80u);  // exceptions masked, as at start
        waitUntilCounting(*counter);                            // going on again
    }
}

TEST(ThreadCapture, LeavesOutAThreadWithEverySignalBlockedWhoseLateAnswerChangesNothing)
{
    auto capture = ThreadCapture::install();
    ASSERT_TRUE(capture);
    Counter answering;
    Counter silent(true);

    const std::size_t count = capture->capture(0);
    const auto found = byTid(*capture, count);
    capture->release();
    EXPECT_EQ(found.count(silent.tid()), 0u);
    EXPECT_EQ(found.count(answering.tid()), 1u);

    // Its signal comes through now, to a round that is over: it returns at once and counts on.
    silent.unblock();
    waitUntilCounting(silent);
    waitUntilCounting(silent);

    // The next round has it, in a slot of its own again.
    const std::size_t again = capture->capture(0);
    const auto foundAgain = byTid(*capture, again);
    capture->release();
    EXPECT_EQ(foundAgain.count(silent.tid()), 1u);
    EXPECT_EQ(foundAgain.count(answering.tid()), 1u);
    waitUntilCounting(silent);
}

TEST(ThreadCapture, DoesNotWaitForAThreadThatEndsBeforeItAnswers)
{
    auto capture = ThreadCapture::install();
    ASSERT_TRUE(capture);
    Counter answering;
    // Ends as soon as the signal is pending, as a thread does that is on its way out with every
    // signal blocked when it comes.
    std::atomic<pid_t> endingTid{0};
    std::thread ending([&endingTid, signo = capture->signal()] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        endingTid.store(currentTid());
        for (;;) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, signo)) {
                return;
            }
        }
    });
    while (endingTid.load() == 0) {
        std::this_thread::yield();
    }

    const auto start = std::chrono::steady_clock::now();
    const std::size_t count = capture->capture(0);
    const auto waited = std::chrono::steady_clock::now() - start;
    const auto found = byTid(*capture, count);
    capture->release();
    ending.join();
    EXPECT_EQ(found.count(endingTid.load()), 0u);
    EXPECT_EQ(found.count(answering.tid()), 1u);
    // Without the check for ended threads it waits out the whole bound; with it, a few of its
    // 10 ms looks. Half the bound leaves room for a very slow machine.
    EXPECT_LT(waited, std::chrono::milliseconds(ThreadCapture::kAnswerWaitMs / 2));
}

TEST(ThreadCapture, RecordsAThreadsStandInContextWhereItHasOne)
{
    auto capture = ThreadCapture::install();
    ASSERT_TRUE(capture);
    ucontext_t standIn{};
    struct _libc_fpstate fpState
    {
    };
    standIn.uc_mcontext.gregs[REG_RIP] = 0x1234;
    standIn.uc_mcontext.gregs[REG_RSP] = 0x5678;
    fpState.mxcsr = 0xabcd;
    standIn.uc_mcontext.fpregs = &fpState;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> stop{false};
    std::thread waiting([&] {
        ThreadCapture::setStandInContext(&standIn);
        tid.store(currentTid());
        while (!stop.load()) {
        }
        ThreadCapture::setStandInContext(nullptr);
    });
    while (tid.load() == 0) {
        std::this_thread::yield();
    }
    Counter plain;

    const std::size_t count = capture->capture(0);
    const auto found = byTid(*capture, count);
    ASSERT_EQ(found.count(tid.load()), 1u);
    ASSERT_EQ(found.count(plain.tid()), 1u);
    const ThreadRegisters &registers = *found.at(tid.load());
    EXPECT_EQ(registers.gregs[REG_RIP], 0x1234);
    EXPECT_EQ(registers.gregs[REG_RSP], 0x5678);
    EXPECT_TRUE(registers.hasFpState);
    EXPECT_EQ(registers.fpState.mxcsr, 0xabcdu);
    // Only that thread's.
    EXPECT_NE(found.at(plain.tid())->gregs[REG_RIP], 0x1234);
    capture->release();
    stop.store(true);
    waiting.join();
}

// Queues the capture signal at `target` the way the capture does, as any process of the user
// can: our pid as the sender, and a value that names `round` and slot `index`.
void forgeAnswer(int signo, pid_t target, std::uint32_t round, std::size_t index)
{
    siginfo_t info{};
    info.si_signo = signo;
    info.si_code = SI_QUEUE;
    info.si_pid = getpid();
    info.si_uid = getuid();
    info.si_value.sival_ptr =
        reinterpret_cast<void *>((static_cast<std::uintptr_t>(round) << 32) | index);
    syscall(SYS_rt_tgsigqueueinfo, getpid(), target, signo, &info);
}

struct ForgedCase
{
    const char *name;
    bool atTheCapturingThread;  // else at a thread the capture does not ask
};

class ThreadCaptureForged : public testing::TestWithParam<ForgedCase>
{
};

// Forged answers for every slot the round may use keep coming while the capture waits out its
// bound for a thread that keeps every signal blocked (the forger itself).
TEST_P(ThreadCaptureForged, EndWithinTheBoundAndGiveNoThreadAnothersRegisters)
{
    auto capture = ThreadCapture::install();
    ASSERT_TRUE(capture);
    std::vector<std::unique_ptr<Counter>> counters;
    for (int i = 0; i < 2; ++i) {
        counters.push_back(std::make_unique<Counter>());
    }
    const Counter skipped;
    const std::uint32_t round = capture->round() + 1;
    const pid_t capturing = currentTid();
    const pid_t target = GetParam().atTheCapturingThread ? capturing : skipped.tid();
    // Five times the bound: room for a slow machine, far below a hang.
    const auto limit = std::chrono::milliseconds(5 * ThreadCapture::kAnswerWaitMs);

    std::atomic<bool> captured{false};
    std::atomic<bool> rescued{false};
    std::atomic<pid_t> forgerTid{0};
    std::thread forger([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        forgerTid.store(currentTid());
        const auto start = std::chrono::steady_clock::now();
        while (!captured.load()) {
            for (std::size_t index = 0; index < 8; ++index) {
                forgeAnswer(capture->signal(), target, round, index);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // A capturing thread held by its own answer waits for a release that never comes.
            if (std::chrono::steady_clock::now() - start > limit && !rescued.exchange(true)) {
                capture->release();
            }
        }
    });
    while (forgerTid.load() == 0) {
        std::this_thread::yield();
    }

    const auto start = std::chrono::steady_clock::now();
    const std::size_t count = capture->capture(skipped.tid());
    const auto took = std::chrono::steady_clock::now() - start;
    captured.store(true);
    const auto found = byTid(*capture, count);
    std::map<pid_t, std::uintptr_t> stackPointers;
    for (const auto &[tid, registers] : found) {
        stackPointers[tid] = static_cast<std::uintptr_t>(registers->gregs[REG_RSP]);
    }
    capture->release();
    forger.join();

    EXPECT_FALSE(rescued.load()) << "the capture did not return by itself";
    EXPECT_LT(took, limit);
    EXPECT_EQ(found.count(forgerTid.load()), 0u);
    EXPECT_EQ(found.count(capturing), 0u);
    EXPECT_EQ(found.count(skipped.tid()), 0u);
    for (const auto &counter : counters) {
        const auto it = stackPointers.find(counter->tid());
        ASSERT_NE(it, stackPointers.end()) << counter->tid();
        // Its own registers: stopped on its own stack, near the local it told us about.
        EXPECT_LE(it->second, counter->stackAddress());
        EXPECT_LT(counter->stackAddress() - it->second, 64u * 1024u);
    }
    // The forged signals still queued at their target find nothing to answer.
    waitUntilCounting(skipped);
    for (const auto &counter : counters) {
        waitUntilCounting(*counter);
    }
}

INSTANTIATE_TEST_SUITE_P(, ThreadCaptureForged,
                         testing::Values(ForgedCase{"AtTheCapturingThread", true},
                                         ForgedCase{"AtAThreadNotAsked", false}),
                         [](const testing::TestParamInfo<ForgedCase> &info) {
                             return std::string(info.param.name);
                         });

// A real-time signal that the process handles on its own is not taken over.
void someoneElsesHandler(int) {}

TEST(ThreadCapture, TakesOnlyASignalNobodyHandlesOneAtATimeAndPutsItsDispositionBack)
{
    struct sigaction mine
    {
    };
    mine.sa_handler = &someoneElsesHandler;
    sigemptyset(&mine.sa_mask);
    struct sigaction before
    {
    };
    ASSERT_EQ(sigaction(SIGRTMAX, &mine, &before), 0);
    {
        auto capture = ThreadCapture::install();
        ASSERT_TRUE(capture);
        EXPECT_LT(capture->signal(), SIGRTMAX);
        EXPECT_GE(capture->signal(), SIGRTMIN);
        EXPECT_FALSE(ThreadCapture::install());

        struct sigaction taken
        {
        };
        ASSERT_EQ(sigaction(capture->signal(), nullptr, &taken), 0);
        EXPECT_TRUE(taken.sa_flags & SA_SIGINFO);
        struct sigaction still
        {
        };
        ASSERT_EQ(sigaction(SIGRTMAX, nullptr, &still), 0);
        EXPECT_EQ(still.sa_handler, &someoneElsesHandler);

        // The signal sent by anyone else (here: a plain kill) is no capture: ignored.
        const int signo = capture->signal();
        ASSERT_EQ(kill(getpid(), signo), 0);
    }
    auto again = ThreadCapture::install();
    ASSERT_TRUE(again);
    const int signo = again->signal();
    again.reset();
    struct sigaction after
    {
    };
    ASSERT_EQ(sigaction(signo, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    EXPECT_FALSE(after.sa_flags & SA_SIGINFO);
    sigaction(SIGRTMAX, &before, nullptr);
}

}  // namespace
