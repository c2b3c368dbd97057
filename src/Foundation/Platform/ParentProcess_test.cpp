#include "Foundation/Platform/ParentProcess.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using platform::ParentProcess;

namespace {

TEST(ParentProcess, FindsTheLiveParentOfThisProcess)
{
    const ParentProcess sut = ParentProcess::find();
    EXPECT_EQ(sut.pid, ::getppid());
    EXPECT_TRUE(sut.handle.isValid()) << sut.handle.error();
    EXPECT_TRUE(sut.isAlive());
}

TEST(ParentProcess, ANameLessParentCountsAsAlive)
{
    const ParentProcess sut;  // pid 0: outside this PID namespace
    EXPECT_TRUE(sut.isAlive());
}

// What a grandchild saw of its parent after that parent died: whether the recorded parent was
// the one that died, whether it was then seen gone, and whether the parent found afresh (the
// adopter) looks alive.
struct Seen
{
    char recordedWasTheParent = 0;
    char recordedSeenGone = 0;
    char foundAfterwardsLooksAlive = 0;
};

TEST(ParentProcess, ARecordedParentThatDiesIsSeenGoneWhileOneFoundAfterwardsIsTheAdopter)
{
    int results[2];
    int recorded[2];
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(recorded), 0);
    const pid_t parent = ::fork();
    if (parent == 0) {
        const pid_t self = ::getpid();
        if (::fork() == 0) {
            ParentProcess::record();
            [[maybe_unused]] ssize_t n = ::write(recorded[1], "r", 1);
            ParentProcess sut = ParentProcess::take();
            sut.handle.waitForExit(-1);
            Seen seen;
            seen.recordedWasTheParent = sut.pid == self;
            seen.recordedSeenGone = !sut.isAlive();
            seen.foundAfterwardsLooksAlive = ParentProcess::find().isAlive();
            n = ::write(results[1], &seen, sizeof seen);
            ::_exit(0);
        }
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(recorded[0], &byte, 1);
        ::_exit(0);  // the middle process dies once its child has recorded it
    }
    ::close(results[1]);
    ::close(recorded[0]);
    ::close(recorded[1]);
    ::waitpid(parent, nullptr, 0);
    pollfd p{results[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    Seen seen;
    ASSERT_EQ(::read(results[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    ::close(results[0]);
    EXPECT_TRUE(seen.recordedWasTheParent);
    EXPECT_TRUE(seen.recordedSeenGone);
    // Why the parent must be recorded early: afterwards the adopter stands in for it.
    EXPECT_TRUE(seen.foundAfterwardsLooksAlive);
}

}  // namespace
