// When the runner gives memory back: after a request that grew it, once no request has come for
// a while, once per growth.

#include "Component/Service/MLService/Corvane/IdleMemoryRelease.h"

#include <stdexcept>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "QtApplicationSuite.h"

using corvane::IdleMemoryRelease;

namespace {

constexpr int kIdleMs = 50;
constexpr std::int64_t kGrowth = std::int64_t(64) << 20;
// Generous bound for a 50 ms single-shot timer to fire on a loaded machine.
constexpr int kPatienceMs = 10000;

class IdleMemoryReleaseTest : public testsupport::QtApplicationSuite
{
protected:
    // A request during which the resident size moves by `growth`.
    void request(std::int64_t growth)
    {
        sut.requestStarting();
        resident += growth;
        sut.requestFinished();
    }

    // Runs the event loop until `done` holds or the patience ran out.
    template <typename Done>
    static void waitUntil(Done done)
    {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < kPatienceMs) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        }
    }

    // Runs the event loop until `count` releases happened or the patience ran out.
    void waitForReleases(int count)
    {
        waitUntil([&] { return releases >= count; });
    }

    // Runs the event loop for `ms`.
    static void idleFor(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        }
    }

    std::int64_t resident = std::int64_t(300) << 20;
    int releases = 0;
    IdleMemoryRelease sut{[this] { ++releases; }, [this] { return resident; }, kIdleMs, kGrowth};
};

struct GrowthCase
{
    const char *name;
    std::int64_t before;
    std::int64_t after;
    bool owed;
};

void PrintTo(const GrowthCase &c, std::ostream *os)
{
    *os << c.name;
}

class IdleMemoryReleaseGrowth : public IdleMemoryReleaseTest,
                                public ::testing::WithParamInterface<GrowthCase>
{
};

// Only a request that grew the resident size by the threshold or more arms the timer.
TEST_P(IdleMemoryReleaseGrowth, ArmsTheTimerOnlyForARequestThatGrewMemory)
{
    resident = GetParam().before;
    sut.requestStarting();
    resident = GetParam().after;
    sut.requestFinished();
    EXPECT_EQ(sut.isPending(), GetParam().owed);
    EXPECT_EQ(sut.isTimerRunning(), GetParam().owed);
    if (GetParam().owed) {
        waitForReleases(1);
    }
    idleFor(4 * kIdleMs);
    EXPECT_EQ(releases, GetParam().owed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, IdleMemoryReleaseGrowth,
                         ::testing::Values(GrowthCase{"Unchanged", 300 << 20, 300 << 20, false},
                                           GrowthCase{"JustBelowTheThreshold", 300 << 20,
                                                      (300 << 20) + kGrowth - 1, false},
                                           GrowthCase{"AtTheThreshold", 300 << 20,
                                                      (300 << 20) + kGrowth, true},
                                           GrowthCase{"Shrank", 900 << 20, 300 << 20, false},
                                           GrowthCase{"UnreadableBefore", -1, 900 << 20, false},
                                           GrowthCase{"UnreadableAfter", 300 << 20, -1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The release comes once the runner is idle, exactly once: the timer is not periodic.
TEST_F(IdleMemoryReleaseTest, ReleasesOnceWhenIdleAfterGrowthAndNeverAgain)
{
    request(kGrowth * 4);
    waitForReleases(1);
    EXPECT_EQ(releases, 1);
    EXPECT_FALSE(sut.isPending());
    idleFor(6 * kIdleMs);
    EXPECT_EQ(releases, 1);
    EXPECT_FALSE(sut.isTimerRunning());

    // Requests that do not grow memory again owe nothing.
    request(0);
    EXPECT_FALSE(sut.isTimerRunning());
    // A new growth owes a new release.
    request(kGrowth);
    waitForReleases(2);
    idleFor(2 * kIdleMs);
    EXPECT_EQ(releases, 2);
}

// A request that arrives before the release puts it off: nothing is released while it is
// handled, however long it takes, and the full idle time starts again after it, even when that
// request itself grew nothing.
TEST_F(IdleMemoryReleaseTest, ARequestBeforeTheReleasePutsItOff)
{
    request(kGrowth * 4);
    ASSERT_TRUE(sut.isTimerRunning());

    sut.requestStarting();
    EXPECT_FALSE(sut.isTimerRunning());
    EXPECT_TRUE(sut.isPending());
    idleFor(4 * kIdleMs);  // a long request
    EXPECT_EQ(releases, 0);
    sut.requestFinished();
    EXPECT_TRUE(sut.isTimerRunning());

    waitForReleases(1);
    EXPECT_EQ(releases, 1);
}

// A failed release is reported once and owes nothing further.
TEST_F(IdleMemoryReleaseTest, AFailedReleaseIsOneWarning)
{
    testsupport::LogCapture log;
    IdleMemoryRelease failing([]() -> void { throw std::runtime_error("no shrink today"); },
                              [this] { return resident; }, kIdleMs, kGrowth);
    failing.requestStarting();
    resident += kGrowth;
    failing.requestFinished();
    waitUntil([&] { return !failing.isPending(); });
    idleFor(4 * kIdleMs);
    const QList<testsupport::CapturedMessage> messages = log.messages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].type, QtWarningMsg);
    EXPECT_TRUE(messages[0].text.endsWith(
        QStringLiteral("] Failed to give back memory while idle: no shrink today")))
        << messages[0].text.toStdString();
    EXPECT_FALSE(failing.isTimerRunning());
}

}  // namespace
