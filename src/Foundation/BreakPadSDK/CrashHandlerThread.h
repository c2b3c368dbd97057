#pragma once

#include <functional>
#include <optional>
#include <variant>

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include "Foundation/BreakPadSDK/BreakPadClient.h"

// A thread that waits for one event in its life: a crash report, for which it calls the crash
// callback with the dump's outcome and file path, or a normal-exit request. Every post stores
// its event (replacing an earlier one), wakes the thread and waits up to kWaitTimeoutMs for it
// to end. The owner ends the thread (postExit or exitInterrupted) before destroying the
// object; an object is never destroyed while its thread runs.
class CrashHandlerThread : public QThread
{
public:
    static constexpr int kWaitTimeoutMs = 20000;

    explicit CrashHandlerThread(QObject *parent = nullptr);
    ~CrashHandlerThread() override;

    void postCrash(const DumpInfo &info, std::function<void(bool, QString)> callback);
    void postExit();
    // The abnormal stop, once a crash has been handed over: ends a thread still waiting
    // without calling anything.
    void exitInterrupted();
    // True when the thread ended within the time; false on time-out or when it was not running.
    bool wakeAndWait();

    // A shorter wait for tests of the time-out paths; 0 restores kWaitTimeoutMs.
    static void setWaitTimeoutForTesting(int milliseconds);

protected:
    void run() override;

private:
    struct ExitRequest
    {
    };
    struct CrashEvent
    {
        DumpInfo info;
        std::function<void(bool, QString)> callback;
    };

    QMutex m_mutex;
    QWaitCondition m_condition;
    std::optional<std::variant<ExitRequest, CrashEvent>> m_event;
};
