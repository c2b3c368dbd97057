/*
 * Tests NamedEvent, a named event that processes share. It starts unsignalled, one wait consumes
 * one signal, and repeated sets do not add up. Creating a name that is still held opens the same
 * event in its current state, and a leftover from a dead process is replaced. The name goes once
 * its last holder closes it, the event is owner-only, timed waits keep their limit, and a wait can
 * also end when a watched process ends. Each fixture takes a fresh name per test and clears it in
 * TearDown, and forked children leave through _exit.
 */
#include "Foundation/Platform/NamedEvent.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Foundation/Platform/ProcessHandle.h"
#include "PlatformTestNames.h"

using platform::NamedEvent;
using platform::ProcessHandle;
using Result = platform::NamedEvent::WaitResult;
using Clock = std::chrono::steady_clock;

namespace {

class NamedEventTest : public ::testing::Test
{
protected:
    // Runs after the test body's handles are destroyed, so only a name that is still held, for
    // instance by a child, survives a test.
    void TearDown() override { NamedEvent::removeIfUnused(name); }

    std::unique_ptr<NamedEvent> make()
    {
        int error = 0;
        auto event = NamedEvent::create(name, &error);
        // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions
        // returning void; the errno is printed on failure.
        EXPECT_NE(event, nullptr) << error;
        return event;
    }

    // The pid and a counter make the name unique, so parallel test processes never meet on the
    // same event.
    std::string name = "Global\\" + platformtest::uniqueName("event");
};

TEST_F(NamedEventTest, IsCreatedNotSignalled)
{
    auto sut = make();
    EXPECT_EQ(sut->wait(0), Result::Timeout);
}

TEST_F(NamedEventTest, OneWaitConsumesOneSignalAndRepeatedSetsDoNotAccumulate)
{
    auto sut = make();
    sut->set();
    sut->set();
    // Two sets before any wait leave one signal, not two: the second wait times out.
    EXPECT_EQ(sut->wait(0), Result::Signaled);
    EXPECT_EQ(sut->wait(0), Result::Timeout);
}

TEST_F(NamedEventTest, CreatingALiveNameOpensItInItsState)
{
    auto first = make();
    first->set();
    // Creating a name that is still live opens the existing event rather than making a new one.
    auto sut = make();
    EXPECT_EQ(sut->wait(0), Result::Signaled);
    // The signal set through `first` was consumed through `sut`, which shows that both handles
    // share one state.
    EXPECT_EQ(first->wait(0), Result::Timeout);
}

TEST_F(NamedEventTest, ADeadProcessesSignalledLeftoverIsReplaced)
{
    // The child creates and signals the event, then exits without closing it. The parent's create
    // must not inherit that signal.
    const pid_t child = ::fork();
    if (child == 0) {
        int error = 0;
        auto event = NamedEvent::create(name, &error);
        event->set();
        ::_exit(event ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Makes sure the child's create succeeded, so a later Timeout really means the leftover was
    // replaced.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto sut = make();
    EXPECT_EQ(sut->wait(0), Result::Timeout);
}

TEST_F(NamedEventTest, OpenFailsWhenNothingWasCreated)
{
    int error = 0;
    EXPECT_EQ(NamedEvent::open(name, &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

TEST_F(NamedEventTest, TheLastHolderToCloseRemovesTheName)
{
    auto creator = make();
    int error = 0;
    auto opener = NamedEvent::open(name, &error);
    ASSERT_NE(opener, nullptr) << error;
    // The creator closing does not remove the name while `opener` still holds it.
    creator.reset();
    auto another = NamedEvent::open(name, &error);
    EXPECT_NE(another, nullptr) << error;
    another.reset();
    opener.reset();
    // Only after the last holder closes does the name stop existing.
    EXPECT_EQ(NamedEvent::open(name, &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

TEST_F(NamedEventTest, RefusesANameWithASlash)
{
    int error = 0;
    // A slash in the name is refused with EINVAL before anything is created.
    EXPECT_EQ(NamedEvent::create("Global\\x/../y", &error), nullptr);
    EXPECT_EQ(error, EINVAL);
}

TEST_F(NamedEventTest, IsOwnerOnly)
{
    ::umask(0);
    // With umask 0 nothing narrows the mode, so a 0600 result must come from the event code
    // itself.
    auto sut = make();
    ::umask(022);
    struct stat st
    {
    };
    // The test expects the event's backing object to appear under /dev/shm under its OS name.
    ASSERT_EQ(::stat(("/dev/shm" + NamedEvent::osName(name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NamedEventTest, FiniteWaitTimesOutAfterItsLimit)
{
    auto sut = make();
    const auto start = Clock::now();
    EXPECT_EQ(sut->wait(50), Result::Timeout);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(50));
    EXPECT_LT(took, std::chrono::seconds(5));  // generous: a loaded machine may be slow
}

TEST_F(NamedEventTest, SignalFromAnotherProcessWakesAnUnlimitedWait)
{
    auto sut = make();
    int go[2];
    // The child blocks reading this pipe until the parent writes. Then it sleeps briefly so that
    // the parent is most likely already waiting.
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        int error = 0;
        auto event = NamedEvent::open(name, &error);
        char c;
        (void)!::read(go[0], &c, 1);
        ::usleep(20000);  // let the parent fall asleep first
        event->set();
        ::_exit(0);
    }
    char c = 1;
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    // Without a limit, only the child's set can end this wait.
    EXPECT_EQ(sut->wait(NamedEvent::kInfinite), Result::Signaled);
    ::waitpid(child, nullptr, 0);
    ::close(go[0]);
    ::close(go[1]);
}

TEST_F(NamedEventTest, WaitEndsWhenTheWatchedProcessEnds)
{
    auto sut = make();
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // The handle is opened before the kill, so it names this child even after it dies.
    ProcessHandle process = ProcessHandle::open(child);
    ASSERT_TRUE(process.isValid());
    // While the watched process lives, the wait ends only by its 20 ms limit.
    EXPECT_EQ(sut->wait(20, &process), Result::Timeout);
    ::kill(child, SIGKILL);
    const auto start = Clock::now();
    EXPECT_EQ(sut->wait(NamedEvent::kInfinite, &process), Result::ProcessEnded);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    ::waitpid(child, nullptr, 0);

    // A pending signal wins over a process that has already ended.
    sut->set();
    // The pending signal is reported and consumed first, so the next wait falls through to
    // ProcessEnded.
    EXPECT_EQ(sut->wait(0, &process), Result::Signaled);
    EXPECT_EQ(sut->wait(0, &process), Result::ProcessEnded);
}

}  // namespace

namespace {

class NamedEventWaits : public ::testing::Test
{
protected:
    void TearDown() override { NamedEvent::removeIfUnused(name); }
    std::string name = "Global\\" + platformtest::uniqueName("waits");
};

TEST_F(NamedEventWaits, OneSignalReleasesExactlyOneOfTwoWaiters)
{
    int error = 0;
    auto sut = NamedEvent::create(name, &error);
    ASSERT_NE(sut, nullptr);
    std::atomic<int> woken{0};
    auto waiter = [&] {
        int e = 0;
        // Each waiter opens its own handle, so the test shows how two handles share one signal.
        auto own = NamedEvent::open(name, &e);  // each waiter with its own handle
        if (own && own->wait(NamedEvent::kInfinite) == Result::Signaled) {
            ++woken;
        }
    };
    std::thread first(waiter);
    std::thread second(waiter);
    // Gives both threads time to block in their waits before the first set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sut->set();
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (woken == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // After the first wake-up, waits a little longer, so that a second wrongful wake-up would be
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(woken, 1);
    // The second set releases the remaining waiter, so both joins return.
    sut->set();
    first.join();
    second.join();
    EXPECT_EQ(woken, 2);
    // Both signals were consumed, and none is left over.
    EXPECT_EQ(sut->wait(0), Result::Timeout);
}

TEST_F(NamedEventWaits, IdleWaitWatchingAProcessCostsAlmostNoCpu)
{
    int error = 0;
    auto sut = NamedEvent::create(name, &error);
    ASSERT_NE(sut, nullptr);
    // This process cannot end during its own wait, so only the 300 ms limit ends it.
    const ProcessHandle self = ProcessHandle::open(::getpid());
    ASSERT_TRUE(self.isValid());
    timespec before{}, after{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    EXPECT_EQ(sut->wait(300, &self), Result::Timeout);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    const double cpuMs =
        (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    // A spinning wait would burn about 300 ms; thirty 10 ms slices cost well under 30 ms.
    EXPECT_LT(cpuMs, 30.0);
}

}  // namespace
