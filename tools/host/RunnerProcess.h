#pragma once

#include <sys/types.h>

#include <memory>

#include <QString>
#include <QStringList>

#include "Foundation/Platform/ProcessHandle.h"

namespace corvanehost {

// The runner executable started as this process's child, with its own session identifier, and
// a pidfd on it that stays valid until this object is gone (so the client can wait for
// "response or process end" without the id ever naming another process).
//
// The child inherits this process's environment and standard streams. Destroying a runner that
// still runs kills it (SIGKILL) and reaps it: no child outlives its owner, none is left a zombie.
class RunnerProcess
{
public:
    ~RunnerProcess();
    RunnerProcess(const RunnerProcess &) = delete;
    RunnerProcess &operator=(const RunnerProcess &) = delete;

    // A session identifier no other session on this machine uses: letters, digits and "-" only.
    static QString freshSessionId();

    // Starts `executable` with "--session-id <sessionId>" (a fresh identifier when empty) and
    // then `extraArguments`. Null, with `error` set, when the program cannot be started.
    static std::unique_ptr<RunnerProcess> start(const QString &executable, QString *error = nullptr,
                                                const QString &sessionId = {},
                                                const QStringList &extraArguments = {});

    // Starts `executable` with exactly `arguments` (no session identifier added).
    static std::unique_ptr<RunnerProcess> startWithArguments(const QString &executable,
                                                             const QStringList &arguments,
                                                             QString *error = nullptr);

    const QString &sessionId() const { return m_sessionId; }
    pid_t pid() const { return m_pid; }
    const platform::ProcessHandle &handle() const { return m_handle; }

    // True until the child has ended (also before it has been reaped).
    bool isRunning() const;

    // Waits up to `timeoutMs` (negative: no limit) for the child to end and reaps it. True when
    // it has ended; `exitCode` gets its exit status, or 128 + the signal that ended it.
    bool waitForExit(int timeoutMs, int *exitCode = nullptr);

    // Sends `signal` to the child while it has not been reaped.
    void sendSignal(int signal);

private:
    RunnerProcess() = default;

    QString m_sessionId;
    pid_t m_pid = -1;
    platform::ProcessHandle m_handle;
    bool m_reaped = false;
    int m_exitCode = -1;
};

}  // namespace corvanehost
