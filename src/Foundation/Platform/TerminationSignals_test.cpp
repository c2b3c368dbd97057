#include "Foundation/Platform/TerminationSignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

using platform::TerminationSignals;

namespace {

// Runs `body` in a child process (dispositions are process-wide) and returns its wait status.
template <typename Body>
int statusOfChild(Body body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Leaves `signals` to a new thread that only waits, then blocks them on the calling one, so that
// only that other thread can take them.
void leaveSignalsToAnotherThread(const sigset_t &signals)
{
    pthread_t other{};
    ::pthread_create(
        &other, nullptr,
        [](void *) -> void * {
            ::pause();
            return nullptr;
        },
        nullptr);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

class TerminationSignalsTest : public ::testing::TestWithParam<int>
{
};

TEST_P(TerminationSignalsTest, ACaughtSignalIsOnlyRecordedUntilItEndsTheProcessByItself)
{
    const int signo = GetParam();
    const int status = statusOfChild([signo] {
        if (TerminationSignals::fd() != -1 || TerminationSignals::caught() != 0) {
            ::_exit(10);
        }
        if (!TerminationSignals::catchSignals()) {
            ::_exit(11);
        }
        if (readable(TerminationSignals::fd())) {
            ::_exit(12);
        }
        ::kill(::getpid(), signo);  // handled on this thread before kill returns
        if (TerminationSignals::caught() != signo || !readable(TerminationSignals::fd())) {
            ::_exit(13);
        }
        TerminationSignals::endByCaughtSignal();
        ::_exit(15);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signo);
}

TEST_P(TerminationSignalsTest, WithNothingCaughtEndingReturnsAndTheSignalActsAsBeforeAgain)
{
    const int signo = GetParam();
    const int status = statusOfChild([signo] {
        if (!TerminationSignals::catchSignals()) {
            ::_exit(11);
        }
        TerminationSignals::endByCaughtSignal();
        ::kill(::getpid(), signo);
        ::_exit(16);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signo);
}

TEST_P(TerminationSignalsTest, ASignalIgnoredBeforeStaysIgnored)
{
    const int signo = GetParam();
    const int status = statusOfChild([signo] {
        ::signal(signo, SIG_IGN);
        if (!TerminationSignals::catchSignals()) {
            ::_exit(11);
        }
        ::kill(::getpid(), signo);
        if (TerminationSignals::caught() != 0) {
            ::_exit(13);
        }
        TerminationSignals::endByCaughtSignal();
        ::kill(::getpid(), signo);
        ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_P(TerminationSignalsTest, ASignalDeliveredToAnotherThreadIsCaughtToo)
{
    const int signo = GetParam();
    const int status = statusOfChild([signo] {
        if (!TerminationSignals::catchSignals()) {
            ::_exit(11);
        }
        // Only the other thread can take it; the wait on the pipe is what the main loop does.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signo);
        leaveSignalsToAnotherThread(set);
        ::kill(::getpid(), signo);
        pollfd p{TerminationSignals::fd(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1 || TerminationSignals::caught() != signo) {
            ::_exit(13);
        }
        // Ending unblocks it on this thread, so the process still ends by it.
        TerminationSignals::endByCaughtSignal();
        ::_exit(15);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signo);
}

// The forced-end action's only way out of the child: a byte on this pipe.
int s_actionFd = -1;
int s_actionReadFd = -1;

void markForcedEnd()
{
    const char mark = 'x';
    [[maybe_unused]] const ssize_t written = ::write(s_actionFd, &mark, 1);
}

// In a child: the forced-end action marks the pipe, the signals are caught, and `first` has
// been sent and recorded.
void catchAndSendFirst(int first)
{
    TerminationSignals::setForcedEndAction(&markForcedEnd);
    if (!TerminationSignals::catchSignals()) {
        ::_exit(11);
    }
    ::kill(::getpid(), first);
}

// The pipe the forced-end action marks, opened for one child; read() takes what the child's
// end left once it has gone.
struct ActionMarks
{
    ActionMarks()
    {
        EXPECT_EQ(::pipe(fds), 0);
        s_actionReadFd = fds[0];
        s_actionFd = fds[1];
    }
    std::string read(size_t most)
    {
        ::close(fds[1]);
        std::string marks(most, '\0');
        const ssize_t got = ::read(fds[0], marks.data(), most);
        ::close(fds[0]);
        marks.resize(got > 0 ? size_t(got) : 0);
        return marks;
    }
    int fds[2] = {-1, -1};
};

struct SignalPair
{
    int first;
    int second;
};

class SecondTerminationSignalTest : public ::testing::TestWithParam<SignalPair>
{
};

TEST_P(SecondTerminationSignalTest, EndsTheProcessAtOnceByItselfAfterTheForcedEndAction)
{
    const auto [first, second] = GetParam();
    ActionMarks marks;
    const int status = statusOfChild([first, second] {
        catchAndSendFirst(first);
        if (TerminationSignals::caught() != first) {
            ::_exit(13);
        }
        // The first is only recorded: the process goes on, nothing forced yet.
        if (readable(s_actionReadFd)) {
            ::_exit(14);
        }
        ::kill(::getpid(), second);  // handled on this thread before kill returns
        ::_exit(15);
    });
    const std::string seen = marks.read(1);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), second);
    EXPECT_EQ(seen.size(), 1u) << "the forced-end action did not run";
}

TEST_P(SecondTerminationSignalTest, ArrivingOnAnotherThreadEndsTheProcessWithoutAnAction)
{
    const auto [first, second] = GetParam();
    const int status = statusOfChild([first, second] {
        TerminationSignals::setForcedEndAction(nullptr);
        if (!TerminationSignals::catchSignals()) {
            ::_exit(11);
        }
        ::kill(::getpid(), first);
        // The main thread, busy (a long request), takes neither; another thread takes the
        // second and ends the process while this one still waits.
        sigset_t set;
        sigemptyset(&set);
        for (int signo : TerminationSignals::kSignals) {
            sigaddset(&set, signo);
        }
        leaveSignalsToAnotherThread(set);
        ::kill(::getpid(), second);
        ::sleep(10);
        ::_exit(15);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), second);
}

// A crash being handled ends the process itself (its dump, its report, its exit code): until
// the crash handler lets go, a second signal ends nothing.
TEST_P(SecondTerminationSignalTest, WaitsWhileACrashIsHandledAndActsAgainOnceItIsLetGo)
{
    const auto [first, second] = GetParam();
    ActionMarks marks;
    const int status = statusOfChild([first, second] {
        catchAndSendFirst(first);
        if (!TerminationSignals::holdForCrash()) {
            ::_exit(12);
        }
        ::kill(::getpid(), second);
        if (readable(s_actionReadFd)) {
            ::_exit(14);
        }
        const char survived = 'h';
        if (::write(s_actionFd, &survived, 1) != 1) {
            ::_exit(16);
        }
        TerminationSignals::releaseCrashHold();
        ::kill(::getpid(), second);
        ::_exit(15);
    });
    const std::string seen = marks.read(2);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), second);
    // Held through the crash, then ended by the forced end once the crash was let go.
    EXPECT_EQ(seen, "hx");
}

INSTANTIATE_TEST_SUITE_P(Pairs, SecondTerminationSignalTest,
                         ::testing::Values(SignalPair{SIGTERM, SIGTERM},
                                           SignalPair{SIGTERM, SIGINT}, SignalPair{SIGINT, SIGINT},
                                           SignalPair{SIGHUP, SIGTERM}),
                         [](const ::testing::TestParamInfo<SignalPair> &info) {
                             return std::string(sigabbrev_np(info.param.first)) + "Then" +
                                    sigabbrev_np(info.param.second);
                         });

INSTANTIATE_TEST_SUITE_P(EachSignal, TerminationSignalsTest,
                         ::testing::ValuesIn(TerminationSignals::kSignals),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
