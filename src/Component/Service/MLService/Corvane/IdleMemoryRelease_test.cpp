// When the runner gives a model's memory back: after a run that left the model's session holding
// memory, once that model has not run for a while, once per growth, by a fresh session made and
// the old one destroyed off the loop, installed on it.

#include "Component/Service/MLService/Corvane/IdleMemoryRelease.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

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
// Generous bound for a 50 ms single-shot timer to fire, or a step to end, on a loaded machine.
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

// What the sessions went through, per model, and on which threads.
struct Journal
{
    std::atomic<int> made[kTessalModelCount] = {0, 0, 0};
    std::atomic<int> installed[kTessalModelCount] = {0, 0, 0};
    // Sessions destroyed: fresh ones never installed, and replaced ones.
    std::atomic<int> freshDestroyed[kTessalModelCount] = {0, 0, 0};
    std::atomic<int> replacedDestroyed[kTessalModelCount] = {0, 0, 0};
    std::mutex mutex;
    std::vector<std::thread::id> offLoopThreads;
    std::vector<std::thread::id> installThreads;
    // The fresh sessions installed, as the backend keeps them. Last: its sessions go first.
    std::vector<std::unique_ptr<TessalIdleSession>> inUse;

    void offLoop()
    {
        std::lock_guard<std::mutex> lock(mutex);
        offLoopThreads.push_back(std::this_thread::get_id());
    }
};

class FakeSession : public TessalIdleSession
{
public:
    FakeSession(Journal &journal, TessalModel model, bool fresh)
        : journal(journal), model(model), fresh(fresh)
    {
    }
    ~FakeSession() override
    {
        journal.offLoop();
        ++(fresh ? journal.freshDestroyed : journal.replacedDestroyed)[int(model)];
    }

    Journal &journal;
    const TessalModel model;
    const bool fresh;
};

class IdleMemoryReleaseTest : public testsupport::QtApplicationSuite
{
protected:
    // A run of `model` after which its session holds `held` bytes beyond a fresh one's.
    void run(TessalModel model, std::int64_t held, IdleMemoryRelease &on)
    {
        const IdleMemoryRelease::Run watch(on, model);
        this->held[int(model)] = held;
    }
    void run(TessalModel model, std::int64_t held) { run(model, held, sut); }

    // The hooks of a backend whose fresh sessions are FakeSessions; `make` runs `beforeMaking`
    // first (it may throw).
    IdleMemoryRelease::Sessions sessions(std::function<void(TessalModel)> beforeMaking = {})
    {
        return {[this](TessalModel model) { return held[int(model)].load(); },
                [this, beforeMaking](TessalModel model) -> std::unique_ptr<TessalIdleSession> {
                    journal.offLoop();
                    if (beforeMaking) {
                        beforeMaking(model);
                    }
                    ++journal.made[int(model)];
                    return std::make_unique<FakeSession>(journal, model, true);
                },
                [this](std::unique_ptr<TessalIdleSession> fresh) {
                    const TessalModel model = static_cast<FakeSession &>(*fresh).model;
                    if (handBack[int(model)].exchange(false)) {
                        return fresh;
                    }
                    {
                        std::lock_guard<std::mutex> lock(journal.mutex);
                        journal.installThreads.push_back(std::this_thread::get_id());
                    }
                    ++journal.installed[int(model)];
                    // The fresh session stays; what comes back is the one it replaced.
                    {
                        std::lock_guard<std::mutex> lock(journal.mutex);
                        journal.inUse.push_back(std::move(fresh));
                    }
                    held[int(model)] = 0;
                    return std::unique_ptr<TessalIdleSession>(
                        std::make_unique<FakeSession>(journal, model, false));
                }};
    }

    int installed(TessalModel model) const { return journal.installed[int(model)].load(); }
    int replacedDestroyed(TessalModel model) const
    {
        return journal.replacedDestroyed[int(model)].load();
    }

    // Runs the event loop until `model`'s session was replaced and destroyed `count` times and
    // no give-back is under way, or the patience ran out.
    void waitForGiveBacks(TessalModel model, int count, IdleMemoryRelease &on)
    {
        waitUntil([&] { return replacedDestroyed(model) >= count && !on.isReleasing(); });
    }

    Journal journal;
    std::atomic<std::int64_t> held[kTessalModelCount] = {0, 0, 0};
    // The next installation of that model's fresh session hands it back, as the backend does
    // once the model's session changed.
    std::atomic<bool> handBack[kTessalModelCount] = {false, false, false};
    IdleMemoryRelease sut{sessions(), kIdleMs, kGrowth};
};

struct GrowthCase
{
    const char *name;
    std::int64_t held;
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

// Only a run that leaves the threshold or more held arms the timer.
TEST_P(IdleMemoryReleaseGrowth, ArmsTheTimerOnlyForARunThatLeftMemoryHeld)
{
    run(TessalModel::Vocoder, GetParam().held);
    EXPECT_EQ(sut.isPending(TessalModel::Vocoder), GetParam().owed);
    EXPECT_EQ(sut.isTimerRunning(), GetParam().owed);
    if (GetParam().owed) {
        waitForGiveBacks(TessalModel::Vocoder, 1, sut);
    }
    idleFor(4 * kIdleMs);
    EXPECT_EQ(installed(TessalModel::Vocoder), GetParam().owed ? 1 : 0);
    EXPECT_EQ(replacedDestroyed(TessalModel::Vocoder), GetParam().owed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, IdleMemoryReleaseGrowth,
                         ::testing::Values(GrowthCase{"Nothing", 0, false},
                                           GrowthCase{"JustBelowTheThreshold", kGrowth - 1, false},
                                           GrowthCase{"AtTheThreshold", kGrowth, true},
                                           GrowthCase{"Unreadable", -1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The give-back comes once the model is idle, exactly once, for that model alone: the fresh
// session made and the replaced one destroyed off the event loop's thread, the installation on
// it. The timer is not periodic.
TEST_F(IdleMemoryReleaseTest, GivesBackOnceWhenIdleAfterGrowthAndNeverAgain)
{
    run(TessalModel::Vocoder, kGrowth * 4);
    waitForGiveBacks(TessalModel::Vocoder, 1, sut);
    EXPECT_EQ(installed(TessalModel::Vocoder), 1);
    EXPECT_EQ(installed(TessalModel::DCAE) + installed(TessalModel::Mel2Pitch), 0);
    EXPECT_FALSE(sut.isPending(TessalModel::Vocoder));
    idleFor(6 * kIdleMs);
    EXPECT_EQ(installed(TessalModel::Vocoder), 1);
    EXPECT_FALSE(sut.isTimerRunning());

    // Runs that leave nothing held owe nothing.
    run(TessalModel::Vocoder, 0);
    EXPECT_FALSE(sut.isTimerRunning());
    // A new growth owes a new give-back.
    run(TessalModel::Vocoder, kGrowth);
    waitForGiveBacks(TessalModel::Vocoder, 2, sut);
    idleFor(2 * kIdleMs);
    EXPECT_EQ(installed(TessalModel::Vocoder), 2);
    EXPECT_EQ(journal.freshDestroyed[int(TessalModel::Vocoder)].load(), 0);

    std::lock_guard<std::mutex> lock(journal.mutex);
    EXPECT_EQ(journal.offLoopThreads.size(), 4u);  // two makings, two destructions
    for (const std::thread::id thread : journal.offLoopThreads) {
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    for (const std::thread::id thread : journal.installThreads) {
        EXPECT_EQ(thread, std::this_thread::get_id());
    }
}

struct InterleavedCase
{
    const char *name;
    // The model that runs, leaving nothing held, between the growth and the give-back.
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

// Only the model's own runs put its give-back off; another model's runs, like the control
// requests that never reach this object, do not, so a host that keeps the runner busy with other
// work still gets the memory back.
TEST_P(IdleMemoryReleaseInterleaved, OnlyTheModelsOwnRunsPutItsGiveBackOff)
{
    // Long against the 50 ms between runs, so that a slow machine cannot make the runs look idle.
    constexpr int kLongIdleMs = 1000;
    IdleMemoryRelease release(sessions(), kLongIdleMs, kGrowth);
    run(TessalModel::Vocoder, kGrowth, release);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 3 * kLongIdleMs) {
        // The vocoder's own runs leave its memory held: it is the same session.
        run(GetParam().runs, GetParam().runs == TessalModel::Vocoder ? kGrowth : 0, release);
        idleFor(50);
    }
    EXPECT_EQ(installed(TessalModel::Vocoder), GetParam().putsOff ? 0 : 1);
    EXPECT_EQ(release.isPending(TessalModel::Vocoder), GetParam().putsOff);
    if (GetParam().putsOff) {
        waitForGiveBacks(TessalModel::Vocoder, 1, release);
        EXPECT_EQ(installed(TessalModel::Vocoder), 1);
    }
    EXPECT_EQ(installed(TessalModel::DCAE), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, IdleMemoryReleaseInterleaved,
                         ::testing::Values(InterleavedCase{"SameModel", TessalModel::Vocoder, true},
                                           InterleavedCase{"AnotherModel", TessalModel::DCAE,
                                                           false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A give-back that fails for one model is one warning naming that model; the other model's
// give-back still happens, and nothing further is owed.
TEST_F(IdleMemoryReleaseTest, AFailedGiveBackIsOneWarningAndTheOthersStillGiveBack)
{
    testsupport::LogCapture log;
    IdleMemoryRelease failing(sessions([](TessalModel model) {
                                  if (model == TessalModel::DCAE) {
                                      throw std::runtime_error("no session today");
                                  }
                              }),
                              kIdleMs, kGrowth);
    run(TessalModel::DCAE, kGrowth, failing);
    run(TessalModel::Vocoder, kGrowth, failing);
    waitUntil([&] {
        return replacedDestroyed(TessalModel::Vocoder) == 1 &&
               !failing.isPending(TessalModel::DCAE) && !failing.isReleasing();
    });
    idleFor(4 * kIdleMs);
    EXPECT_EQ(installed(TessalModel::Vocoder), 1);
    EXPECT_EQ(installed(TessalModel::DCAE), 0);
    const QList<testsupport::CapturedMessage> messages = log.messages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].type, QtWarningMsg);
    EXPECT_TRUE(messages[0].text.endsWith(
        QStringLiteral("] Failed to give back memory while idle: DCAE no session today")))
        << messages[0].text.toStdString();
    EXPECT_FALSE(failing.isTimerRunning());
}

struct PostponedCase
{
    const char *name;
    // Makings postponed before one succeeds.
    int postponed;
    int makings;
    bool givenBack;
};

void PrintTo(const PostponedCase &c, std::ostream *os)
{
    *os << c.name;
}

class IdleMemoryReleasePostponed : public IdleMemoryReleaseTest,
                                   public ::testing::WithParamInterface<PostponedCase>
{
};

// A postponed give-back is owed again after another idle time, silently; postponed again and
// again, it ends as one failure, one warning, and nothing more is owed.
TEST_P(IdleMemoryReleasePostponed, IsTriedAgainAFewTimesSilentlyThenFailsOnce)
{
    testsupport::LogCapture log;
    std::atomic<int> makings{0};
    const int postponed = GetParam().postponed;
    IdleMemoryRelease release(sessions([&](TessalModel) {
                                  if (++makings <= postponed) {
                                      throw TessalIdleSessionPostponed("moved while read");
                                  }
                              }),
                              kIdleMs, kGrowth);
    run(TessalModel::DCAE, kGrowth, release);
    waitUntil([&] {
        return makings.load() >= GetParam().makings && !release.isReleasing() &&
               !release.isPending(TessalModel::DCAE);
    });
    idleFor(6 * kIdleMs);
    EXPECT_EQ(makings.load(), GetParam().makings);
    EXPECT_EQ(installed(TessalModel::DCAE), GetParam().givenBack ? 1 : 0);
    EXPECT_FALSE(release.isPending(TessalModel::DCAE));
    EXPECT_FALSE(release.isTimerRunning());
    const QList<testsupport::CapturedMessage> messages = log.messages();
    if (GetParam().givenBack) {
        EXPECT_TRUE(messages.isEmpty()) << messages.first().text.toStdString();
        return;
    }
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].type, QtWarningMsg);
    EXPECT_TRUE(messages[0].text.endsWith(
        QStringLiteral("] Failed to give back memory while idle: DCAE moved while read")))
        << messages[0].text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdleMemoryReleasePostponed,
    ::testing::Values(PostponedCase{"Once", 1, 2, true},
                      PostponedCase{"AsOftenAsItIsTriedAgain", IdleMemoryRelease::kPostponements,
                                    IdleMemoryRelease::kPostponements + 1, true},
                      PostponedCase{"Always", 1000, IdleMemoryRelease::kPostponements + 1, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The loop goes on while a fresh session is made. A run of that model meanwhile uses the session
// in place: the fresh one is never installed (it is destroyed off the loop) and the run owes a
// give-back of its own, which comes once the model is idle again. Another model's growth
// meanwhile owes its own give-back, whatever the first frees.
TEST_F(IdleMemoryReleaseTest, ARunDuringTheMakingOwesANewGiveBackAndTheStaleSessionGoes)
{
    std::atomic<bool> loopTurned{false};
    std::atomic<bool> sawTheLoopTurn{false};
    std::atomic<int> makings{0};
    IdleMemoryRelease waiting(sessions([&](TessalModel) {
                                  if (++makings == 1) {
                                      QElapsedTimer clock;
                                      clock.start();
                                      while (!loopTurned.load() && clock.elapsed() < kPatienceMs) {
                                          std::this_thread::yield();
                                      }
                                      sawTheLoopTurn = loopTurned.load();
                                  }
                              }),
                              kIdleMs, kGrowth);
    run(TessalModel::Vocoder, kGrowth, waiting);
    waitUntil([&] { return waiting.isReleasing(); });
    ASSERT_TRUE(waiting.isReleasing());
    run(TessalModel::Vocoder, kGrowth, waiting);
    run(TessalModel::DCAE, kGrowth, waiting);
    EXPECT_TRUE(waiting.isPending(TessalModel::Vocoder));
    EXPECT_TRUE(waiting.isPending(TessalModel::DCAE));
    QTimer::singleShot(kIdleMs, [&] { loopTurned = true; });
    waitUntil([&] {
        return replacedDestroyed(TessalModel::Vocoder) == 1 &&
               replacedDestroyed(TessalModel::DCAE) == 1 && !waiting.isReleasing();
    });
    EXPECT_TRUE(sawTheLoopTurn.load());
    EXPECT_EQ(journal.made[int(TessalModel::Vocoder)].load(), 2);
    EXPECT_EQ(journal.freshDestroyed[int(TessalModel::Vocoder)].load(), 1);
    EXPECT_EQ(installed(TessalModel::Vocoder), 1);
    EXPECT_EQ(installed(TessalModel::DCAE), 1);
}

struct MeetingCase
{
    const char *name;
    TessalModel model;
    // What the model's session holds after the event that met its making.
    std::int64_t heldAfter;
    bool givenBackAfter;
};

void PrintTo(const MeetingCase &c, std::ostream *os)
{
    *os << c.name;
}

class IdleMemoryReleaseMeeting : public IdleMemoryReleaseTest,
                                 public ::testing::WithParamInterface<MeetingCase>
{
};

// An event during the making that leaves the fresh session stale (the backend hands it back; it
// is destroyed off the loop): a session made anew holds nothing and owes nothing, but a session
// in place that still holds its growth owes the give-back again, and gets it.
TEST_P(IdleMemoryReleaseMeeting, ASessionThatStillHoldsItsGrowthOwesTheGiveBackAgain)
{
    const TessalModel model = GetParam().model;
    std::atomic<bool> eventDone{false};
    IdleMemoryRelease release(sessions([&](TessalModel) {
                                  QElapsedTimer clock;
                                  clock.start();
                                  while (!eventDone.load() && clock.elapsed() < kPatienceMs) {
                                      std::this_thread::yield();
                                  }
                              }),
                              kIdleMs, kGrowth);
    run(model, kGrowth, release);
    waitUntil([&] { return release.isReleasing(); });
    ASSERT_TRUE(release.isReleasing());
    held[int(model)] = GetParam().heldAfter;
    handBack[int(model)] = true;
    eventDone = true;
    const int replaced = GetParam().givenBackAfter ? 1 : 0;
    waitUntil([&] {
        return journal.freshDestroyed[int(model)].load() == 1 &&
               replacedDestroyed(model) == replaced && !release.isReleasing();
    });
    idleFor(4 * kIdleMs);
    EXPECT_EQ(journal.freshDestroyed[int(model)].load(), 1);
    EXPECT_EQ(installed(model), replaced);
    EXPECT_EQ(replacedDestroyed(model), replaced);
    EXPECT_EQ(journal.made[int(model)].load(), 1 + replaced);
    EXPECT_FALSE(release.isPending(model));
    EXPECT_FALSE(release.isTimerRunning());
}

INSTANTIATE_TEST_SUITE_P(Table, IdleMemoryReleaseMeeting,
                         ::testing::Values(MeetingCase{"DecodersSessionMadeAnew", TessalModel::DCAE,
                                                       0, false},
                                           MeetingCase{"EstimatorsSessionStillHoldsItsGrowth",
                                                       TessalModel::Mel2Pitch, kGrowth, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// What a give-back holds when the object goes (a fresh session awaiting installation, or one
// being destroyed) goes with it, after its thread.
TEST_F(IdleMemoryReleaseTest, EndingDuringAGiveBackDestroysWhatItHolds)
{
    {
        IdleMemoryRelease ending(sessions(), kIdleMs, kGrowth);
        run(TessalModel::Mel2Pitch, kGrowth, ending);
        waitUntil([&] { return journal.made[int(TessalModel::Mel2Pitch)].load() == 1; });
    }
    EXPECT_EQ(journal.made[int(TessalModel::Mel2Pitch)].load(), 1);
    EXPECT_EQ(journal.freshDestroyed[int(TessalModel::Mel2Pitch)].load() +
                  journal.replacedDestroyed[int(TessalModel::Mel2Pitch)].load(),
              1);
}

}  // namespace
