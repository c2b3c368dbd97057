/*
 * Checks ScopedFd against real pipe descriptors: reset and destruction close what it owned, a move
 * hands ownership over, and release gives it up without closing.
 */
#include "Foundation/Platform/ScopedFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace {

bool isOpen(int fd)
{
    // F_GETFD only reads the descriptor flags and fails for a number that is not open, so the
    // probe changes nothing.
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(ScopedFd, ClosesOnDestructionAndReset)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        platform::ScopedFd sut(fds[0]);
        EXPECT_TRUE(sut.isValid());
        sut.reset(fds[1]);
        EXPECT_FALSE(isOpen(fds[0]));
        EXPECT_TRUE(isOpen(fds[1]));
    }
    EXPECT_FALSE(isOpen(fds[1]));
}

TEST(ScopedFd, ReleaseGivesUpOwnershipAndMoveTransfersIt)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    platform::ScopedFd a(fds[0]);
    platform::ScopedFd b(std::move(a));
    EXPECT_FALSE(a.isValid());
    EXPECT_EQ(b.get(), fds[0]);
    const int raw = b.release();
    EXPECT_FALSE(b.isValid());
    EXPECT_TRUE(isOpen(raw));
    ::close(raw);
    ::close(fds[1]);
}

}  // namespace
