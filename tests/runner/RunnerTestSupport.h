#pragma once

// Starting the real Corvane executable from a test and talking to it as its host.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "Corvane.pb.h"
#include "RunnerProcess.h"

namespace corvane {
class CorvaneIPCClient;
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
