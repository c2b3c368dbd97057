// When the runner gives a model's memory back: after a run of that model that grew it, once that
// model has not run for a while, once per growth, on a thread of its own.

#include "Component/Service/MLService/Corvane/IdleMemoryRelease.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "QtApplicationSuite.h"

using corvane::IdleMemoryRelease;

namespace {

constexpr int kIdleMs = 50;
constexpr std::int64_t kGrowth = std::int64_t(64) << 20;
// Generous bound for a 50 ms single-shot timer to fire, or a release to end, on a loaded machine.
constexpr int kPatienceMs = 10000;

// Runs the event loop until `done` holds or the patience ran out.
template <typename Done>
void waitUntil(Done done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < kPatienceMs) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
}

// Runs the event loop for `ms`.
void idleFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
}

class IdleMemoryReleaseTest : public testsupport::QtApplicationSuite
{
protected:
    // A run of `model` during which the resident size moves by `growth`.
    void run(TessalModel model, std::int64_t growth, IdleMemoryRelease &on)
    {
        const IdleMemoryRelease::Run watch(on, model);
        resident += growth;
    }
    void run(TessalModel model, std::int64_t growth) { run(model, growth, sut); }

    int releasesOf(TessalModel model) const { return releases[int(model)].load(); }

    // Runs the event loop until `model` was released `count` times, or the patience ran out.
    void waitForReleases(TessalModel model, int count)
    {
        waitUntil([&] { return releasesOf(model) >= count && !sut.isReleasing(); });
    }

    // Counts a release; on the release thread.
    void released(TessalModel model)
    {
        std::lock_guard<std::mutex> lock(threadsMutex);
        releaseThreads.push_back(std::this_thread::get_id());
        ++releases[int(model)];
    }

    std::atomic<std::int64_t> resident{std::int64_t(300) << 20};
    std::atomic<int> releases[kTessalModelCount] = {0, 0, 0};
    std::mutex threadsMutex;
    std::vector<std::thread::id> releaseThreads;
    IdleMemoryRelease sut{[this](TessalModel model) { released(model); },
                          [this] { return resident.load(); }, kIdleMs, kGrowth};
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

// Only a run that grew the resident size by the threshold or more arms the timer.
TEST_P(IdleMemoryReleaseGrowth, ArmsTheTimerOnlyForARunThatGrewMemory)
{
    resident = GetParam().before;
    {
        const IdleMemoryRelease::Run watch(sut, TessalModel::Vocoder);
        resident = GetParam().after;
    }
    EXPECT_EQ(sut.isPending(TessalModel::Vocoder), GetParam().owed);
    EXPECT_EQ(sut.isTimerRunning(), GetParam().owed);
    if (GetParam().owed) {
        waitForReleases(TessalModel::Vocoder, 1);
    }
    idleFor(4 * kIdleMs);
    EXPECT_EQ(releasesOf(TessalModel::Vocoder), GetParam().owed ? 1 : 0);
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

// The release comes once the model is idle, exactly once, for that model alone and off the
// event loop's thread: the timer is not periodic.
TEST_F(IdleMemoryReleaseTest, ReleasesOnceWhenIdleAfterGrowthAndNeverAgain)
{
    run(TessalModel::Vocoder, kGrowth * 4);
    waitForReleases(TessalModel::Vocoder, 1);
    EXPECT_EQ(releasesOf(TessalModel::Vocoder), 1);
    EXPECT_EQ(releasesOf(TessalModel::DCAE) + releasesOf(TessalModel::Mel2Pitch), 0);
    EXPECT_FALSE(sut.isPending(TessalModel::Vocoder));
    idleFor(6 * kIdleMs);
    EXPECT_EQ(releasesOf(TessalModel::Vocoder), 1);
    EXPECT_FALSE(sut.isTimerRunning());

    // Runs that do not grow memory again owe nothing.
    run(TessalModel::Vocoder, 0);
    EXPECT_FALSE(sut.isTimerRunning());
    // A new growth owes a new release.
    run(TessalModel::Vocoder, kGrowth);
    waitForReleases(TessalModel::Vocoder, 2);
    idleFor(2 * kIdleMs);
    EXPECT_EQ(releasesOf(TessalModel::Vocoder), 2);

    std::lock_guard<std::mutex> lock(threadsMutex);
    for (const std::thread::id thread : releaseThreads) {
        EXPECT_NE(thread, std::this_thread::get_id());
    }
}

struct InterleavedCase
{
    const char *name;
    // The model that runs, growing nothing, between the growth and the release.
    TessalModel runs;
    bool putsOff;
};

void PrintTo(const InterleavedCase &c, std::ostream *os)
{
    *os << c.name;
}

class IdleMemoryReleaseInterleaved : public IdleMemoryReleaseTest,
                                     public ::testing::WithParamInterface<InterleavedCase>
{
};

// Only the model's own runs put its release off; another model's runs, like the control requests
// that never reach this object, do not, so a host that keeps the runner busy with other work
// still gets the memory back.
TEST_P(IdleMemoryReleaseInterleaved, OnlyTheModelsOwnRunsPutItsReleaseOff)
{
    // Long against the 50 ms between runs, so that a slow machine cannot make the runs look idle.
    constexpr int kLongIdleMs = 1000;
    IdleMemoryRelease release([this](TessalModel model) { released(model); },
                              [this] { return resident.load(); }, kLongIdleMs, kGrowth);
    run(TessalModel::Vocoder, kGrowth, release);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 3 * kLongIdleMs) {
        run(GetParam().runs, 0, release);
        idleFor(50);
    }
    EXPECT_EQ(releasesOf(TessalModel::Vocoder), GetParam().putsOff ? 0 : 1);
    EXPECT_EQ(release.isPending(TessalModel::Vocoder), GetParam().putsOff);
    if (GetParam().putsOff) {
        waitUntil([&] { return releasesOf(TessalModel::Vocoder) == 1 && !release.isReleasing(); });
        EXPECT_EQ(releasesOf(TessalModel::Vocoder), 1);
    }
    EXPECT_EQ(releasesOf(TessalModel::DCAE), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, IdleMemoryReleaseInterleaved,
                         ::testing::Values(InterleavedCase{"SameModel", TessalModel::Vocoder, true},
                                           InterleavedCase{"AnotherModel", TessalModel::DCAE,
                                                           false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A release that fails for one model is one warning naming that model; the other model's release
// still happens, and nothing further is owed.
TEST_F(IdleMemoryReleaseTest, AFailedReleaseIsOneWarningAndTheOthersStillRelease)
{
    testsupport::LogCapture log;
    IdleMemoryRelease failing(
        [this](TessalModel model) {
            if (model == TessalModel::DCAE) {
                throw std::runtime_error("no shrink today");
            }
            released(model);
        },
        [this] { return resident.load(); }, kIdleMs, kGrowth);
    run(TessalModel::DCAE, kGrowth, failing);
    run(TessalModel::Vocoder, kGrowth, failing);
    waitUntil([&] {
        return releasesOf(TessalModel::Vocoder) == 1 && !failing.isPending(TessalModel::DCAE) &&
               !failing.isReleasing();
    });
    idleFor(4 * kIdleMs);
    EXPECT_EQ(releasesOf(TessalModel::Vocoder), 1);
    const QList<testsupport::CapturedMessage> messages = log.messages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].type, QtWarningMsg);
    EXPECT_TRUE(messages[0].text.endsWith(
        QStringLiteral("] Failed to give back memory while idle: DCAE no shrink today")))
        << messages[0].text.toStdString();
    EXPECT_FALSE(failing.isTimerRunning());
}

// The event loop goes on while a release runs: a release that waits for the loop to turn ends
// (on the loop's thread it would wait for good). A growth meanwhile owes a release of its own,
// which starts once the first has ended.
TEST_F(IdleMemoryReleaseTest, TheLoopGoesOnWhileAReleaseRuns)
{
    std::atomic<bool> loopTurned{false};
    std::atomic<bool> sawTheLoopTurn{false};
    std::atomic<int> started{0};
    IdleMemoryRelease waiting(
        [&](TessalModel model) {
            if (++started == 1) {
                QElapsedTimer clock;
                clock.start();
                while (!loopTurned.load() && clock.elapsed() < kPatienceMs) {
                    std::this_thread::yield();
                }
                sawTheLoopTurn = loopTurned.load();
            }
            released(model);
        },
        [this] { return resident.load(); }, kIdleMs, kGrowth);
    run(TessalModel::Vocoder, kGrowth, waiting);
    waitUntil([&] { return waiting.isReleasing(); });
    ASSERT_TRUE(waiting.isReleasing());
    run(TessalModel::Vocoder, kGrowth, waiting);
    QTimer::singleShot(kIdleMs, [&] { loopTurned = true; });
    waitUntil([&] { return releasesOf(TessalModel::Vocoder) == 2 && !waiting.isReleasing(); });
    EXPECT_TRUE(sawTheLoopTurn.load());
    EXPECT_EQ(releasesOf(TessalModel::Vocoder), 2);
}

}  // namespace
