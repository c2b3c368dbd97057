#include "Foundation/Platform/NamedEvent.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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
    void TearDown() override { NamedEvent::removeIfUnused(name); }

    std::unique_ptr<NamedEvent> make()
    {
        int error = 0;
        auto event = NamedEvent::create(name, &error);
        EXPECT_NE(event, nullptr) << error;
        return event;
    }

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
    EXPECT_EQ(sut->wait(0), Result::Signaled);
    EXPECT_EQ(sut->wait(0), Result::Timeout);
}

TEST_F(NamedEventTest, CreatingALiveNameOpensItInItsState)
{
    auto first = make();
    first->set();
    auto sut = make();
    EXPECT_EQ(sut->wait(0), Result::Signaled);
    EXPECT_EQ(first->wait(0), Result::Timeout);
}

TEST_F(NamedEventTest, ADeadProcessesSignalledLeftoverIsReplaced)
{
    const pid_t child = ::fork();
    if (child == 0) {
        int error = 0;
        auto event = NamedEvent::create(name, &error);
        event->set();
        ::_exit(event ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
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

TEST_F(NamedEventTest, RefusesANameWithASlash)
{
    int error = 0;
    EXPECT_EQ(NamedEvent::create("Global\\x/../y", &error), nullptr);
    EXPECT_EQ(error, EINVAL);
}

TEST_F(NamedEventTest, IsOwnerOnly)
{
    ::umask(0);
    auto sut = make();
    ::umask(022);
    struct stat st
    {
    };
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
    ProcessHandle process = ProcessHandle::open(child);
    ASSERT_TRUE(process.isValid());
    EXPECT_EQ(sut->wait(20, &process), Result::Timeout);
    ::kill(child, SIGKILL);
    const auto start = Clock::now();
    EXPECT_EQ(sut->wait(NamedEvent::kInfinite, &process), Result::ProcessEnded);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    ::waitpid(child, nullptr, 0);

    // A pending signal wins over a process that has already ended.
    sut->set();
    EXPECT_EQ(sut->wait(0, &process), Result::Signaled);
    EXPECT_EQ(sut->wait(0, &process), Result::ProcessEnded);
}

}  // namespace
