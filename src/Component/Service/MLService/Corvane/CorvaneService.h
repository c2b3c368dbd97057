#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include "Component/Service/MLService/Corvane/IdleMemoryRelease.h"
#include "Corvane.pb.h"
#include "Foundation/Platform/ParentProcess.h"

class TessalInferenceBackend;

namespace corvane {

class CorvaneIPCServer;

// The runner's central object: owns the session's channel server and serves the host from two
// timers on the thread that runs the Qt event loop: a 10 ms poll (shutdown flag, heartbeat, at
// most one request per tick, answered within the tick) and a 1000 ms parent check that ends the
// process with exit code 4 once the parent has gone.
//
// Use: construct, initialize() (false: the channel could not be created, nothing to run), then
// run(), which returns the process's exit code. Every method runs on that one thread.
class CorvaneService : public QObject
{
    Q_OBJECT

public:
    // Takes the parent process that main recorded as it began (found here when it was not), so
    // a parent that dies during start-up is still seen gone.
    explicit CorvaneService(const QString &sessionId, QObject *parent = nullptr);
    ~CorvaneService() override;

    // Creates the session's channel and connects the timers.
    bool initialize();
    // Runs the event loop; the loop's own result when not 0, else 0 or 4 (parent gone).
    int run();
    // Stops both timers and ends the event loop. Harmless when repeated.
    void requestShutdown();

    // Moves the messages held back for the next reply (taken from the adapters, but too many
    // for the last one), oldest first, to the end of `messages`. For the exit, when no reply
    // will carry them.
    void takeUndeliveredAsyncMessages(QList<RunnerAsyncMessage> &messages);

    // Where the backend comes from on its first initialisation: the application registry's
    // ONNX Runtime backend unless a test puts its own in (null restores that). The object is
    // never owned by the service.
    using BackendSource = TessalInferenceBackend *(*)();
    static void setBackendSource(BackendSource source);

Q_SIGNALS:
    void shutdownRequested();

private Q_SLOTS:
    void onPollIPC();
    void onCheckParentProcess();

private:
    bool isParentProcessAlive();
    void handleMessage(const QByteArray &data);
    void handleControlRequest(const ControlRequest &request);
    void handleInferenceRequest(const InferenceRequest &request);
    bool ensureBackendInitialized();
    // The idle give-back's hold on the backend's sessions.
    IdleMemoryRelease::Sessions idleSessions();
    void sendControlResponse(quint64 requestId, bool success, const QString &error);
    void sendInferenceResponse(quint64 requestId, bool success, const QString &error);

    // The reply envelope: queued asynchronous messages go into the reply while it still fits
    // the channel's message buffer (the rest wait, in order, for the next reply), then the
    // serialised CorvaneMessage goes to the server. A reply the server refuses is lost.
    void sendReply(ControlResponse &reply);
    void sendReply(InferenceResponse &reply);
    template <typename Reply>
    void attachAsyncMessages(Reply &reply);
    // Hands a reply's envelope to the server. A reply the server holds back because a newer
    // request waits is dropped with a warning naming `requestId`; the messages it carried
    // (`asyncMessages`) are delivered with the next reply.
    void postReply(const CorvaneMessage &envelope, quint64 requestId,
                   const google::protobuf::RepeatedPtrField<RunnerAsyncMessage> &asyncMessages);

    QString m_sessionId;
    std::unique_ptr<CorvaneIPCServer> m_server;
    TessalInferenceBackend *m_backend = nullptr;
    QTimer m_pollTimer;
    QTimer m_parentCheckTimer;
    qint64 m_parentPid = 0;
    bool m_backendInitialized = false;
    int m_exitCode = 0;
    // The parent, held from its recording on so that a reused process id cannot stand in for
    // it; gone as well once this process has been reparented.
    platform::ParentProcess m_parent;
    // Taken from the adapters but not yet delivered: the oldest messages, sent first. Bounded:
    // the adapters are drained into it only while it holds less than their own bound.
    QList<RunnerAsyncMessage> m_undeliveredAsyncMessages;
    // Memory that a model's runs grew goes back once that model has not run for a while. Last,
    // so that its give-back thread has ended before anything else goes.
    IdleMemoryRelease m_idleMemory{idleSessions()};
};

}  // namespace corvane

// Moves every message queued in the process's logger adapter, then every one queued in its
// analytics adapter, to the end of `messages`, emptying both queues. Defined beside the
// process's adapter objects, in the runner's main source.
void appendPendingAsyncMessages(QList<corvane::RunnerAsyncMessage> &messages);
