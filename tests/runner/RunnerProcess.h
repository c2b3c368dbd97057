#pragma once

// Starting the real Corvane executable from a test and talking to it as its host.

#include <sys/types.h>

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "Corvane.pb.h"
#include "Foundation/Platform/ProcessHandle.h"

namespace corvane {
class CorvaneIPCClient;
}

namespace runnertest {

// How long a test waits for something that normally takes milliseconds: a reply, start-up, an
// exit after shutdown. Generous, so that a loaded machine (or a sanitizer build) cannot fail a
// test; only a hang reaches it.
constexpr int kPatienceMs = 10000;

// A session identifier no other test process uses.
QString uniqueSessionId();

// One Corvane process with its standard error stream in a private temporary file.
class RunnerProcess
{
public:
    // Starts Corvane with `arguments`; this test process is its parent. `standardError`, when
    // given, is opened for the runner's standard error stream (a FIFO, say) instead of the
    // private file; it is open by the time this returns.
    static std::unique_ptr<RunnerProcess> start(const QStringList &arguments,
                                                const QString &standardError = QString());
    // Starts Corvane under a RunnerParent process of its own, which the test can kill. This
    // process adopts the runner once that parent has gone, so it still sees its exit code.
    static std::unique_ptr<RunnerProcess> startUnderParent(
        const QStringList &arguments, const QString &standardError = QString());

    // Kills a runner that is still running, then removes what is left of its session's channel
    // (a killed runner cannot; a POSIX name would otherwise outlive every holder).
    ~RunnerProcess();
    RunnerProcess(const RunnerProcess &) = delete;
    RunnerProcess &operator=(const RunnerProcess &) = delete;

    pid_t pid() const { return m_pid; }
    // The stand-in parent's process id; -1 when this test process is the parent.
    pid_t parentPid() const { return m_parentPid; }
    const platform::ProcessHandle &handle() const { return m_handle; }
    bool isRunning() const;

    // Kills the stand-in parent (SIGKILL) and reaps it.
    void killParent();

    // The exit code (128 + signal number after a signal), or nothing when the runner is still
    // running after `timeoutMs`.
    std::optional<int> waitForExit(int timeoutMs = kPatienceMs);

    // Everything the runner wrote to its standard error stream so far, split into lines; none
    // when it was started with a standard error of the test's choosing.
    QStringList standardErrorLines() const;

private:
    RunnerProcess() = default;

    QTemporaryDir m_folder;
    QString m_sessionId;
    pid_t m_pid = -1;
    pid_t m_parentPid = -1;
    platform::ProcessHandle m_handle;
    std::optional<int> m_exitCode;
};

// The host's end of a runner's session.
class Host
{
public:
    Host();
    ~Host();

    // Connects to the session once the runner has created it.
    bool connect(const QString &sessionId, const RunnerProcess &runner);

    // Posts `bytes` and waits up to `timeoutMs` for the reply's bytes.
    std::optional<QByteArray> requestBytes(const QByteArray &bytes, int timeoutMs);
    // Posts `message` and decodes the reply; nothing when none came or it does not decode.
    std::optional<corvane::CorvaneMessage> request(const corvane::CorvaneMessage &message,
                                                   int timeoutMs = kPatienceMs);
    // A control request with `command`; its ControlResponse, or nothing when no reply came or
    // the reply holds something else.
    std::optional<corvane::ControlResponse> control(quint64 requestId, int command);

    corvane::CorvaneIPCClient &client() { return *m_client; }

private:
    std::unique_ptr<corvane::CorvaneIPCClient> m_client;
};

// A CorvaneMessage holding a ControlRequest with `command` (any number, named or not).
corvane::CorvaneMessage controlMessage(quint64 requestId, int command);

// The log lines a reply carries, in order: text, and level as a number.
struct LogLine
{
    QString text;
    int level;
    friend bool operator==(const LogLine &, const LogLine &) = default;
};
QList<LogLine> logLines(
    const google::protobuf::RepeatedPtrField<corvane::RunnerAsyncMessage> &messages);

}  // namespace runnertest

void PrintTo(const runnertest::LogLine &line, std::ostream *os);
