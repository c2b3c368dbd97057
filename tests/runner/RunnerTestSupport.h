#pragma once

// Starting the real Corvane executable from a test and talking to it as its host.

#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "Corvane.pb.h"
#include "RunnerProcess.h"

namespace corvane {
class CorvaneIPCClient;
struct ControlBlock;
}  // namespace corvane
namespace platform {
class SharedMemorySegment;
}

namespace runnertest {

using corvanehost::RunnerProcess;

// How long a test waits for something that normally takes milliseconds: a reply, start-up, an
// exit after shutdown. Generous, so that a loaded machine (or a sanitizer build) cannot fail a
// test; only a hang reaches it.
constexpr int kPatienceMs = RunnerProcess::kExitPatienceMs;

// A session identifier no other test process uses.
QString uniqueSessionId();

// A program built beside the tests (CORVANE_TEST_BIN_DIR).
QString binaryPath(const char *name);

// Starts Corvane with `arguments`, its standard error stream captured; this test process is
// its parent. Null, with a test failure added, when it cannot be started.
std::unique_ptr<RunnerProcess> startRunner(const QStringList &arguments);
// The same under a RunnerParent process of its own, which the test can kill (killParent()).
std::unique_ptr<RunnerProcess> startRunnerUnderParent(const QStringList &arguments);

// Those of the session's four shared-memory names (control and pool segments, request and
// response events) that exist in /dev/shm now, as the OS names them.
QStringList sessionNamesPresent(const QString &sessionId);

// Lines as one text, for a failure message.
std::string joined(const QStringList &lines);

// Waits until `signo`, sent to process `pid`, is no longer pending there: a thread has taken it
// (or the process is gone). Standard signals do not queue: the next one of the same number is
// counted only once this one has been taken. False after kPatienceMs.
bool waitUntilSignalTaken(qint64 pid, int signo);

// The session's control block as the host maps it, for what the client end has no operation
// for: raising the shutdown flag, holding the lock, watching the flags.
class ControlBlockView
{
public:
    explicit ControlBlockView(const QString &sessionId);
    ~ControlBlockView();
    ControlBlockView(const ControlBlockView &) = delete;
    ControlBlockView &operator=(const ControlBlockView &) = delete;

    corvane::ControlBlock *operator->() const { return m_block; }
    bool isValid() const { return m_block != nullptr; }

    // Writes a request into the buffer and raises requestReady; the caller holds the lock.
    void postLocked(const QByteArray &request);

    QByteArray buffer() const;

private:
    std::unique_ptr<platform::SharedMemorySegment> m_segment;
    corvane::ControlBlock *m_block;
};

// Sets an environment variable for the runners one test starts (they inherit this process's
// environment) and puts the previous value back.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char *name, const QByteArray &value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    const char *m_name;
    bool m_wasSet;
    QByteArray m_previous;
};

// Holds a runner's start-up where it first logs (setting up crash reporting, after `main` has
// begun): the runner reads Qt's logging rules from a FIFO that nobody writes until release().
// Only runners started while the hold is armed() are held. Not movable.
class StartupHold
{
public:
    StartupHold();
    ~StartupHold();
    StartupHold(const StartupHold &) = delete;
    StartupHold &operator=(const StartupHold &) = delete;

    // While the returned guard lives, runners started get the hold.
    std::unique_ptr<ScopedEnvironment> armed() const;

    // Waits until a runner is held (it has opened the FIFO); false after kPatienceMs.
    bool waitUntilHeld();
    // Lets the held runner go on (it reads no rules).
    void release();

private:
    QTemporaryDir m_folder;
    QByteArray m_fifoPath;
    int m_writeFd = -1;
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
