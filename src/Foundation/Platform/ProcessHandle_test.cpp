/*
 * Tests ProcessHandle against forked children that pause until they are killed. Cases cover seeing
 * a live process run, seeing its end before and after it is reaped, failing to open a reaped or
 * non-positive id, and moving and resetting a handle.
 */
#include "Foundation/Platform/ProcessHandle.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

using platform::ProcessHandle;

namespace {

// The child blocks in pause until a signal kills it, so the caller must kill and reap it.
pid_t startSleepingChild()
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    return child;
}

TEST(ProcessHandle, SeesALiveProcessAsRunning)
{
    const pid_t child = startSleepingChild();
    ProcessHandle sut = ProcessHandle::open(child);
    ASSERT_TRUE(sut.isValid()) << sut.error();
    EXPECT_EQ(sut.pid(), child);
    EXPECT_FALSE(sut.hasExited());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sut.waitForExit(30));
    // A timed wait on a live process lasts at least its limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(ProcessHandle, SeesTheEndAlsoAfterThePidIsReaped)
{
    const pid_t child = startSleepingChild();
    ProcessHandle sut = ProcessHandle::open(child);
    ASSERT_TRUE(sut.isValid());
    ::kill(child, SIGKILL);
    // Returns once the child is killed, before it is reaped: a zombie counts as ended.
    EXPECT_TRUE(sut.waitForExit(-1));
    ::waitpid(child, nullptr, 0);
    // The id is free for reuse now; the handle still names the dead process.
    EXPECT_TRUE(sut.hasExited());
    EXPECT_TRUE(sut.waitForExit(0));
}

TEST(ProcessHandle, OpenFailsForAProcessThatIsGone)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    // Once reaped, the id names no process, so pidfd_open fails with ESRCH.
    ProcessHandle sut = ProcessHandle::open(child);
    EXPECT_FALSE(sut.isValid());
    EXPECT_EQ(sut.error(), ESRCH);
    EXPECT_FALSE(sut.hasExited());  // an invalid handle names no process
}

TEST(ProcessHandle, OpenRefusesNonPositiveIds)
{
    for (pid_t pid : {0, -1}) {
        ProcessHandle sut = ProcessHandle::open(pid);
        EXPECT_FALSE(sut.isValid());
        EXPECT_EQ(sut.error(), EINVAL);
    }
}

TEST(ProcessHandle, MovesAndResets)
{
    // A handle on this process itself never reports an end while the test runs.
    ProcessHandle sut = ProcessHandle::open(::getpid());
    ASSERT_TRUE(sut.isValid());
    // After the move, `moved` holds the pidfd and still names this process.
    ProcessHandle moved = std::move(sut);
    EXPECT_TRUE(moved.isValid());
    EXPECT_FALSE(moved.hasExited());
    moved.reset();
    EXPECT_FALSE(moved.isValid());
}

}  // namespace
