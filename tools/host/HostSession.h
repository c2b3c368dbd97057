#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "Corvane.pb.h"
#include "RunnerProcess.h"

namespace corvane {
class CorvaneIPCClient;
}

namespace corvanehost {

// One tensor the host sends: its floats, shape and (ignored by the runner) input name.
struct HostTensor
{
    QList<float> data;
    QList<qint64> shape;
    QString name;
};

// An input reference exactly as it goes on the wire, for requests whose references need not
// describe what lies in the request area (offsets past it, odd byte sizes, no tensor at all).
struct RawInput
{
    quint64 offset = 0;
    quint64 byteSize = 0;
    QList<qint64> shape;
    QString name;
    bool hasTensor = true;
};

// One log line the runner sent back inside a reply.
struct RunnerLogLine
{
    int level = 0;  // corvane::LogLevel
    QString message;
    QString sourceFile;
    QString function;
    int line = 0;
};

// What came back for one request.
struct Reply
{
    // False when no reply arrived (the client refused to send, timed out, the runner died, or
    // the bytes were not a reply of the expected kind, or answered another request);
    // `transportError` says which.
    bool delivered = false;
    QString transportError;

    bool success = false;
    QString error;  // the reply's error_message
    bool hasOutput = false;
    quint64 outputOffset = 0;
    quint64 outputByteSize = 0;
    QList<qint64> outputShape;
    QList<float> output;  // read from the response area when the reply names an output
    QList<RunnerLogLine> logs;
    QStringList analytics;  // event keys
    // Writing the inputs, the round trip and reading the output, as the host sees it.
    qint64 latencyNs = 0;
    corvane::CorvaneMessage message;  // the reply as received
};

// A session with a runner that this host started as its child. Single-threaded, like the
// client underneath: one request in flight at a time.
class HostSession
{
public:
    struct Options
    {
        QString runnerPath;
        // How long to wait for the runner's channel to appear after the start.
        int startTimeoutMs = 20000;
        // Limit for every request's round trip; the runner's death ends the wait earlier.
        int requestTimeoutMs = 120000;
    };

    ~HostSession();
    HostSession(const HostSession &) = delete;
    HostSession &operator=(const HostSession &) = delete;

    // Starts the runner and connects to its channel. Null, with `error` set, when the runner
    // does not start or its channel does not appear in time (the runner is then killed).
    static std::unique_ptr<HostSession> launch(const Options &options, QString *error = nullptr);

    // Any control command; `precision` is sent in vocoder_precision.
    Reply control(corvane::ControlCommand command, const QString &precision = {});
    Reply handshake(quint32 major, quint32 minor, quint32 revision,
                    const QString &identifier = QStringLiteral("corvane-host"));
    // Writes `inputs` one after the other from offset 0 of the request area and sends
    // references to them.
    Reply infer(corvane::InferenceMethod method, const QList<HostTensor> &inputs);
    // Writes `areaFloats` from offset 0 of the request area and sends `inputs` as they are.
    Reply inferRaw(int method, const QList<RawInput> &inputs, const QList<float> &areaFloats);
    // Sends any bytes as the request message; `expect` is the payload a reply must carry. When
    // the bytes hold a request, only a reply with its request id is accepted.
    Reply sendBytes(const QByteArray &bytes, corvane::CorvaneMessage::PayloadCase expect);

    // CONTROL_SHUTDOWN, then waits up to `timeoutMs` for the runner to end. True when it ended;
    // `exitCode` gets its code.
    bool shutdown(int timeoutMs, int *exitCode = nullptr, Reply *reply = nullptr);

    // The limit of every later request's round trip (Options::requestTimeoutMs).
    void setRequestTimeoutMs(int timeoutMs) { m_options.requestTimeoutMs = timeoutMs; }

    corvane::CorvaneIPCClient &client() { return *m_client; }
    RunnerProcess &runner() { return *m_runner; }
    quint64 nextRequestId() const { return m_nextRequestId; }

private:
    HostSession() = default;
    Reply send(const corvane::CorvaneMessage &request, qint64 startNs);
    Reply exchange(const QByteArray &bytes, corvane::CorvaneMessage::PayloadCase expect,
                   std::optional<quint64> requestId);
    bool writeArea(const QList<float> &floats, QString *error);

    Options m_options;
    std::unique_ptr<RunnerProcess> m_runner;
    std::unique_ptr<corvane::CorvaneIPCClient> m_client;
    quint64 m_nextRequestId = 1;
};

// The protocol's names for display: "CONTROL_INIT", "INFERENCE_DCAE", "LOG_INFO", ...
QString commandName(int command);
QString methodName(int method);
QString levelName(int level);
// "[1, 80, 32]".
QString shapeText(const QList<qint64> &shape);

}  // namespace corvanehost
