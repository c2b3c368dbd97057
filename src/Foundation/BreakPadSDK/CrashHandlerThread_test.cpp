/*
 * Drives CrashHandlerThread directly from the test thread: each test starts the thread, posts one
 * event and, because a post waits for the thread to end, checks the results as soon as the post
 * returns. Each callback records its arguments in Call, together with the calling thread and the
 * number of crash lines logged so far, which shows the callback runs on the worker and before its
 * log line. Time-out paths shorten the wait with setWaitTimeoutForTesting, and TearDown restores
 * the default.
 */
#include "Foundation/BreakPadSDK/CrashHandlerThread.h"

#include <atomic>
#include <thread>

#include <QSemaphore>

#include <gtest/gtest.h>

#include "Foundation/Platform/SignalStack.h"
#include "LogCapture.h"

using testsupport::expectedLine;
using testsupport::LogCapture;
using testsupport::sourceLineOf;

namespace {

// Waits that only guard against a hang; a passing run never comes near them.
constexpr int kGenerousMs = 60000;

// Defaults a callback would never leave behind, so a callback that never ran shows in the checks.
struct Call
{
    bool succeeded = false;
    QString path;
    QThread *thread = nullptr;
    int linesBefore = -1;  // "Crash happend" lines already logged when the callback ran
};

int crashLines(const LogCapture &capture)
{
    int count = 0;
    for (const QString &text : capture.texts()) {
        count += text.contains(QStringLiteral("Crash happend")) ? 1 : 0;
    }
    return count;
}

class CrashHandlerThreadTest : public ::testing::Test
{
protected:
    void TearDown() override { CrashHandlerThread::setWaitTimeoutForTesting(0); }

    // The expected dump path is this folder + "/" + id + ".dmp".
    DumpInfo info(bool succeeded = true)
    {
        return DumpInfo{succeeded, L"C:/x/Crash", L"0b7c1f1e-3a5d-4e7b-9c1d-2f3e4a5b6c7d"};
    }
};

TEST_F(CrashHandlerThreadTest, ExitRequestEndsAWaitingThreadWithoutWaitingOutTheTime)
{
    CrashHandlerThread sut;
    sut.start();
    sut.postExit();
    // Had the request been missed, postExit would have returned only after the time-out,
    // with the thread still waiting.
    EXPECT_TRUE(sut.isFinished());
}

// postExit on a thread that is not running stores the request, and wakeAndWait returns false
// without waiting. run then finds m_event before its first wait and ends.
TEST_F(CrashHandlerThreadTest, ExitPostedBeforeTheThreadRunsIsStillSeen)
{
    CrashHandlerThread sut;
    sut.postExit();  // not running yet: stores the request, waits for nothing
    EXPECT_FALSE(sut.isRunning());
    sut.start();
    EXPECT_TRUE(sut.wait(kGenerousMs));
}

TEST_F(CrashHandlerThreadTest, CrashEventCallsTheCallbackOnTheThreadWithTheDumpFileThenLogs)
{
    LogCapture capture;
    CrashHandlerThread sut;
    Call call;
    sut.start();
    sut.postCrash(info(), [&](bool succeeded, QString path) {
        call = {succeeded, path, QThread::currentThread(), crashLines(capture)};
    });
    ASSERT_TRUE(sut.isFinished());
    EXPECT_TRUE(call.succeeded);
    EXPECT_EQ(call.path, QStringLiteral("C:/x/Crash/0b7c1f1e-3a5d-4e7b-9c1d-2f3e4a5b6c7d.dmp"));
    // Inside run, QThread::currentThread() is the CrashHandlerThread object itself.
    EXPECT_EQ(call.thread, &sut);
    // Zero shows the callback ran before the QDebug line was emitted when run's scope ended.
    EXPECT_EQ(call.linesBefore, 0);
    const QString line = expectedLine(
        QStringLiteral("CrashHandlerThread"), QStringLiteral("CrashHandlerThread::run"),
        sourceLineOf(CORVANE_CRASH_HANDLER_THREAD_SOURCE, QStringLiteral("Crash happend")),
        QStringLiteral("Crash happend. Dump generated? true dump folder \"C:/x/Crash\" dump id "
                       "\"0b7c1f1e-3a5d-4e7b-9c1d-2f3e4a5b6c7d\""));
    ASSERT_EQ(capture.messages().size(), 1);
    EXPECT_EQ(capture.messages()[0].type, QtDebugMsg);
    EXPECT_EQ(capture.messages()[0].text, line);
}

// Every other thread is sent the crash capture's signal: this one must have room for its frame
// however deep its stack is when it comes.
TEST_F(CrashHandlerThreadTest, RunsOnASignalStackOfItsOwn)
{
    CrashHandlerThread sut;
    stack_t seen{};
    // Preset to disabled, so the check also fails if the callback never ran.
    seen.ss_flags = SS_DISABLE;
    sut.start();
    sut.postCrash(info(), [&](bool, QString) { sigaltstack(nullptr, &seen); });
    ASSERT_TRUE(sut.isFinished());
    EXPECT_FALSE(seen.ss_flags & SS_DISABLE);
    EXPECT_GE(seen.ss_size, platform::SignalStack::size());
}

TEST_F(CrashHandlerThreadTest, FailedDumpStillCallsBackWithFalse)
{
    CrashHandlerThread sut;
    Call call;
    // Preset to true, so false can only come from the callback.
    call.succeeded = true;
    sut.start();
    sut.postCrash(info(false), [&](bool succeeded, QString path) { call = {succeeded, path}; });
    EXPECT_FALSE(call.succeeded);
    EXPECT_TRUE(call.path.endsWith(QStringLiteral(".dmp")));
}

// run has already copied the first event and never loops back, so the second post's replacement of
// m_event is never read. Its wakeAndWait blocks until the thread ends.
TEST_F(CrashHandlerThreadTest, SecondCrashWhileTheFirstIsHandledIsNotHandledAndWaitsForTheEnd)
{
    CrashHandlerThread sut;
    sut.start();
    QSemaphore entered;
    QSemaphore release;
    std::atomic<int> calls{0};
    std::atomic<bool> secondCalled{false};
    std::thread first([&] {
        sut.postCrash(info(), [&](bool, QString) {
            ++calls;
            entered.release();
            release.acquire();
        });
    });
    ASSERT_TRUE(entered.tryAcquire(1, kGenerousMs));
    std::atomic<bool> secondReturned{false};
    std::atomic<bool> finishedWhenSecondReturned{false};
    std::thread second([&] {
        sut.postCrash(info(false), [&](bool, QString) { secondCalled = true; });
        // Finished at return means the second post came back because the thread ended, not through
        // the time-out.
        finishedWhenSecondReturned = sut.isFinished();
        secondReturned = true;
    });
    // The second post blocks while the first callback runs ...
    EXPECT_FALSE(secondReturned.load());
    release.release();
    first.join();
    second.join();
    // ... and returns once the thread has ended after the first event only.
    EXPECT_TRUE(finishedWhenSecondReturned.load());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(secondCalled.load());
}

TEST_F(CrashHandlerThreadTest, ExitInterruptedWarnsAndEndsAWaitingThreadWithoutCallingAnything)
{
    LogCapture capture;
    CrashHandlerThread sut;
    sut.start();
    sut.exitInterrupted();
    EXPECT_TRUE(sut.isFinished());
    const QString line = expectedLine(
        QStringLiteral("CrashHandlerThread"), QStringLiteral("CrashHandlerThread::exitInterrupted"),
        sourceLineOf(CORVANE_CRASH_HANDLER_THREAD_SOURCE,
                     QStringLiteral("exitInterrupted should only")),
        QStringLiteral("exitInterrupted should only be called in abnormal situation!"));
    ASSERT_EQ(capture.messages().size(), 1);
    EXPECT_EQ(capture.messages()[0].type, QtWarningMsg);
    EXPECT_EQ(capture.messages()[0].text, line);
}

// The thread has ended, so isRunning is false: the post stores its event and returns at once, and
// wakeAndWait returns false.
TEST_F(CrashHandlerThreadTest, PostToAnEndedThreadStoresTheEventAndReturnsWithoutCalling)
{
    CrashHandlerThread sut;
    sut.start();
    sut.postExit();
    ASSERT_TRUE(sut.isFinished());
    bool called = false;
    sut.postCrash(info(), [&](bool, QString) { called = true; });
    EXPECT_FALSE(sut.wakeAndWait());
    EXPECT_FALSE(called);
}

TEST_F(CrashHandlerThreadTest, WaitGivesUpAfterTheTimeOutWhileTheCallbackStillRuns)
{
    // A 50 ms wait lets postCrash return through the time-out while the callback stays blocked.
    CrashHandlerThread::setWaitTimeoutForTesting(50);
    CrashHandlerThread sut;
    sut.start();
    QSemaphore release;
    sut.postCrash(info(), [&](bool, QString) { release.acquire(); });
    // The callback cannot end before it is released: the post came back through the time-out.
    EXPECT_TRUE(sut.isRunning());
    EXPECT_FALSE(sut.wakeAndWait());
    release.release();
    EXPECT_TRUE(sut.wait(kGenerousMs));
}

}  // namespace
