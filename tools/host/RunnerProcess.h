#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "Foundation/Platform/ProcessHandle.h"

namespace corvanehost {

// The runner executable started with a pidfd on it that stays valid until this object is gone
// (so the client can wait for "response or process end" without the id ever naming another
// process). The runner is this process's child, or, on request, the child of a stand-in parent
// (the RunnerParent program) that the caller can kill to see what the runner does when its host
// goes.
//
// The runner inherits this process's environment and standard streams, unless its standard
// error stream is captured. Destroying a runner that still runs kills it (SIGKILL) and reaps it
// (no child outlives its owner, none is left a zombie), kills a stand-in parent that is left,
// and removes whatever is left of the session's shared-memory names: a killed runner cannot,
// and a POSIX name outlives every holder.
class RunnerProcess
{
public:
    struct Options
    {
        // The runner's standard error stream goes to a private temporary file, read back by
        // standardErrorLines(); otherwise it is this process's stream.
        bool captureStandardError = false;
        // Otherwise, when not -1: the runner's standard error stream is this descriptor of the
        // caller's (a pipe, say). Only without a stand-in parent.
        int standardErrorFd = -1;
        // The stand-in parent program to start the runner under; empty: this process is the
        // parent. Using one makes this process a child subreaper for the rest of its life, so
        // that a runner whose stand-in parent is gone is reparented here and still reaped here.
        QString standInParent;
    };

    // How long waitForExit() waits by default: generous for an exit that normally takes
    // milliseconds, so that only a hang reaches it, even on a loaded machine.
    static constexpr int kExitPatienceMs = 10000;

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

    // Starts `executable` with exactly `arguments` (no session identifier added; the one they
    // name, in any of the runner's spellings, is the session cleaned up at the end).
    static std::unique_ptr<RunnerProcess> startWithArguments(const QString &executable,
                                                             const QStringList &arguments,
                                                             QString *error = nullptr);
    static std::unique_ptr<RunnerProcess> startWithArguments(const QString &executable,
                                                             const QStringList &arguments,
                                                             const Options &options,
                                                             QString *error = nullptr);

    // The session the runner serves; "" when its arguments name none.
    const QString &sessionId() const { return m_sessionId; }
    pid_t pid() const { return m_pid; }
    // The stand-in parent's process id; -1 when this process is the parent (or after
    // killParent()).
    pid_t parentPid() const { return m_parentPid; }
    const platform::ProcessHandle &handle() const { return m_handle; }

    // True until the runner has ended (also before it has been reaped).
    bool isRunning() const;

    // Waits up to `timeoutMs` (0: only looks; negative: no limit) for the runner to end and
    // reaps it. Its exit code (128 + the signal number when a signal ended it; -1 when something
    // else reaped it), or nothing when it still runs. Once it has ended, every call returns the
    // same code.
    std::optional<int> waitForExit(int timeoutMs = kExitPatienceMs);

    // Sends `signal` to the runner while it has not been reaped.
    void sendSignal(int signal);

    // Kills the stand-in parent (SIGKILL) and reaps it; the runner lives on, now this
    // process's child. Does nothing without a stand-in parent.
    void killParent();

    // Everything the runner wrote to its standard error stream so far, split into lines; empty
    // unless the stream is captured.
    QStringList standardErrorLines() const;

private:
    RunnerProcess() = default;

    QString m_sessionId;
    pid_t m_pid = -1;
    pid_t m_parentPid = -1;
    platform::ProcessHandle m_handle;
    std::optional<int> m_exitCode;
    // Holds the captured standard error stream; absent when it is not captured.
    std::unique_ptr<QTemporaryDir> m_folder;
};

}  // namespace corvanehost
