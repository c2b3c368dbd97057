/*
 * Drives a runner child process through the Corvane IPC client. launch starts the runner and
 * retries connecting until its channel appears. Each request method then builds a protobuf message
 * with the next request id and writes any input floats into the request area. The message passes
 * through send and exchange, which check that the reply carries the expected payload and request
 * id before unpacking its status, async log and analytics messages, and any output read from the
 * response area. Every result, failed or not, comes back as a Reply carrying its measured latency.
 */
#include "HostSession.h"

#include <chrono>
#include <string>
#include <thread>

#include <QtGlobal>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"

namespace corvanehost {

namespace {

// The size that a reply's output range is checked against before anything is read from the
// response area.
constexpr quint64 kResponseAreaBytes = 67107840;

qint64 nowNs()
{
    // Steady clock, so latencies and the start deadline are not affected by changes to the wall
    // clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The id of the request `message` holds; none when it holds no request.
std::optional<quint64> requestIdOf(const corvane::CorvaneMessage &message)
{
    if (message.has_control_request()) {
        return message.control_request().request_id();
    }
    if (message.has_inference_request()) {
        return message.inference_request().request_id();
    }
    return std::nullopt;
}

// The client logs a critical line for every attempt that finds no channel yet; while the
// runner is still starting those lines say nothing, so they are held back and shown only when
// the last attempt fails too.
class HeldBackLog
{
public:
    // Installing the hold handler here means every Qt message, not only the client's, is held
    // while the object lives.
    HeldBackLog() : m_previous(qInstallMessageHandler(&HeldBackLog::hold)) {}
    ~HeldBackLog() { qInstallMessageHandler(m_previous); }
    void clear() { held().clear(); }
    void replay()
    {
        // The earlier handler is put back while replaying, so the held lines reach it and not the
        // hold handler again. Holding resumes afterwards.
        qInstallMessageHandler(m_previous);
        for (const auto &[type, text] : std::as_const(held())) {
            qt_message_output(type, QMessageLogContext(), text);
        }
        held().clear();
        m_previous = qInstallMessageHandler(&HeldBackLog::hold);
    }

private:
    // One list shared by all instances, since a Qt message handler is a plain function with no
    // object to reach.
    static QList<std::pair<QtMsgType, QString>> &held()
    {
        static QList<std::pair<QtMsgType, QString>> messages;
        return messages;
    }
    static void hold(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        held().append({type, text});
    }
    QtMessageHandler m_previous;
};

// Indexed by level value, from 0 as LOG_DEBUG to 4 as LOG_CRITICAL. levelName handles any other
// value.
const char *const kLevelNames[] = {"LOG_DEBUG", "LOG_INFO", "LOG_WARNING", "LOG_ERROR",
                                   "LOG_CRITICAL"};

}  // namespace

HostSession::~HostSession()
{
    if (m_client) {
        // The client is disconnected before the runner is ended and reaped below.
        m_client->disconnect();
    }
    // Ends and reaps the runner if it still runs, and removes the session's names: the runner
    // removes them when it closes the channel, but only those nobody else holds, and this host
    // still held them then.
    m_runner.reset();
}

std::unique_ptr<HostSession> HostSession::launch(const Options &options, QString *error)
{
    const auto fail = [error](const QString &text) {
        if (error) {
            *error = text;
        }
        return std::unique_ptr<HostSession>();
    };
    // Any early return drops `session`, whose destructor ends the runner that was already started.
    std::unique_ptr<HostSession> session(new HostSession);
    session->m_options = options;
    QString startError;
    session->m_runner = RunnerProcess::start(options.runnerPath, &startError);
    if (!session->m_runner) {
        return fail(startError);
    }
    session->m_client = std::make_unique<corvane::CorvaneIPCClient>();

    // Widened before multiplying so a large timeout cannot overflow int: the default 20000 ms puts
    // the deadline 20,000,000,000 ns ahead.
    const qint64 deadline = nowNs() + qint64(options.startTimeoutMs) * 1000000;
    HeldBackLog held;
    for (;;) {
        // Cleared on every attempt, so a final replay shows only the lines of the last failed
        // attempt.
        held.clear();
        if (session->m_client->connect(session->m_runner->sessionId(),
                                       &session->m_runner->handle())) {
            break;
        }
        // A zero timeout only checks without waiting. A runner that already ended stops the
        // retries at once instead of running into the deadline.
        if (const auto exitCode = session->m_runner->waitForExit(0)) {
            return fail(QStringLiteral("the runner ended with exit code %1 before its channel "
                                       "appeared")
                            .arg(*exitCode));
        }
        if (nowNs() > deadline) {
            held.replay();
            return fail(QStringLiteral("the runner's channel did not appear within %1 ms")
                            .arg(options.startTimeoutMs));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return session;
}

Reply HostSession::control(corvane::ControlCommand command, const QString &precision)
{
    const qint64 start = nowNs();
    corvane::CorvaneMessage message;
    corvane::ControlRequest *request = message.mutable_control_request();
    request->set_request_id(m_nextRequestId++);
    request->set_command(command);
    // An empty precision leaves vocoder_precision unset rather than sending an empty string.
    if (!precision.isEmpty()) {
        request->set_vocoder_precision(precision.toStdString());
    }
    return send(message, start);
}

Reply HostSession::handshake(quint32 major, quint32 minor, quint32 revision,
                             const QString &identifier)
{
    const qint64 start = nowNs();
    corvane::CorvaneMessage message;
    corvane::ControlRequest *request = message.mutable_control_request();
    request->set_request_id(m_nextRequestId++);
    request->set_command(corvane::CONTROL_VERSION_HANDSHAKE);
    corvane::VersionHandshakeRequest *hs = request->mutable_version_handshake();
    hs->mutable_client_version()->set_major(major);
    hs->mutable_client_version()->set_minor(minor);
    hs->mutable_client_version()->set_revision(revision);
    hs->set_client_identifier(identifier.toStdString());
    return send(message, start);
}

bool HostSession::writeArea(const QList<float> &floats, QString *error)
{
    // With nothing to write, no allocation is made and the request area is left as it is.
    if (floats.isEmpty()) {
        return true;
    }
    // Four bytes per float: 100 floats ask for 400 bytes.
    const corvane::TensorAllocation allocation =
        m_client->allocateRequestTensor(quint64(floats.size()) * 4);
    if (!allocation.ok) {
        *error = QStringLiteral("the inputs do not fit the request area");
        return false;
    }
    m_client->writeRequestTensor(allocation, floats.constData(), quint64(floats.size()));
    return true;
}

Reply HostSession::infer(corvane::InferenceMethod method, const QList<HostTensor> &inputs)
{
    const qint64 start = nowNs();
    corvane::CorvaneMessage message;
    corvane::InferenceRequest *request = message.mutable_inference_request();
    request->set_request_id(m_nextRequestId++);
    request->set_method(method);
    // Each tensor gets its own allocation in list order. Its reference carries that allocation's
    // offset and size rather than values computed here.
    for (const HostTensor &tensor : inputs) {
        const corvane::TensorAllocation allocation =
            m_client->allocateRequestTensor(quint64(tensor.data.size()) * 4);
        if (!allocation.ok) {
            Reply reply;
            reply.transportError = QStringLiteral("the inputs do not fit the request area");
            return reply;
        }
        m_client->writeRequestTensor(allocation, tensor.data.constData(),
                                     quint64(tensor.data.size()));
        corvane::NamedTensorRef *input = request->add_inputs();
        input->set_name(tensor.name.toStdString());
        corvane::TensorRef *ref = input->mutable_tensor();
        ref->set_offset(allocation.offset);
        ref->set_byte_size(allocation.size);
        for (const qint64 d : tensor.shape) {
            ref->add_shape(d);
        }
    }
    return send(message, start);
}

Reply HostSession::inferRaw(int method, const QList<RawInput> &inputs,
                            const QList<float> &areaFloats)
{
    const qint64 start = nowNs();
    QString error;
    // The area is filled before the message is built, so the references sent below may point at
    // these floats or anywhere else.
    if (!writeArea(areaFloats, &error)) {
        Reply reply;
        reply.transportError = error;
        return reply;
    }
    corvane::CorvaneMessage message;
    corvane::InferenceRequest *request = message.mutable_inference_request();
    request->set_request_id(m_nextRequestId++);
    request->set_method(static_cast<corvane::InferenceMethod>(method));
    for (const RawInput &raw : inputs) {
        corvane::NamedTensorRef *input = request->add_inputs();
        input->set_name(raw.name.toStdString());
        // Without a tensor, only the name goes on the wire, and the input's tensor field stays
        // absent.
        if (!raw.hasTensor) {
            continue;
        }
        corvane::TensorRef *ref = input->mutable_tensor();
        ref->set_offset(raw.offset);
        ref->set_byte_size(raw.byteSize);
        for (const qint64 d : raw.shape) {
            ref->add_shape(d);
        }
    }
    return send(message, start);
}

Reply HostSession::sendBytes(const QByteArray &bytes, corvane::CorvaneMessage::PayloadCase expect)
{
    corvane::CorvaneMessage request;
    // Bytes that do not parse carry no request id, so any reply of the expected kind is accepted
    // for them.
    return exchange(bytes, expect,
                    request.ParseFromArray(bytes.constData(), int(bytes.size()))
                        ? requestIdOf(request)
                        : std::nullopt);
}

Reply HostSession::exchange(const QByteArray &bytes, corvane::CorvaneMessage::PayloadCase expect,
                            std::optional<quint64> requestId)
{
    const qint64 start = nowNs();
    Reply reply;
    QByteArray response;
    // A failure here leaves delivered false; the client's own log line gives the cause.
    if (!m_client->sendRequest(bytes, response, m_options.requestTimeoutMs)) {
        reply.transportError = QStringLiteral("no reply (see the client's log line)");
        reply.latencyNs = nowNs() - start;
        return reply;
    }
    // A reply that does not parse, or that carries the other payload, is refused before its
    // request id is read.
    if (!reply.message.ParseFromArray(response.constData(), int(response.size())) ||
        reply.message.payload_case() != expect) {
        reply.transportError = QStringLiteral("the reply is not the expected kind of message");
        reply.latencyNs = nowNs() - start;
        return reply;
    }
    // Another request's reply means that request's late answer was written over this request
    // (a runner that does not hold late replies back): this request is gone from the buffer and
    // will never be answered, so waiting on could only end in the time-out. Failing says why.
    const quint64 answered = expect == corvane::CorvaneMessage::kControlResponse
                                 ? reply.message.control_response().request_id()
                                 : reply.message.inference_response().request_id();
    if (requestId && answered != *requestId) {
        reply.transportError =
            QStringLiteral("the reply answers request %1, not this request %2 (a late reply)")
                .arg(answered)
                .arg(*requestId);
        reply.latencyNs = nowNs() - start;
        return reply;
    }
    // Set only after both the kind and the id match; everything below reads the reply's own
    // fields.
    reply.delivered = true;

    // Generic, so one body handles the async messages of both response kinds. Messages that are
    // neither log nor analytics are skipped.
    const auto takeAsync = [&reply](const auto &asyncMessages) {
        for (const corvane::RunnerAsyncMessage &m : asyncMessages) {
            if (m.has_log()) {
                const corvane::LogMessage &log = m.log();
                reply.logs.append({int(log.level()), QString::fromStdString(log.message()),
                                   QString::fromStdString(log.source_file()),
                                   QString::fromStdString(log.function()), int(log.line())});
            } else if (m.has_analytics()) {
                reply.analytics.append(QString::fromStdString(m.analytics().event_key()));
            }
        }
    };

    if (expect == corvane::CorvaneMessage::kControlResponse) {
        const corvane::ControlResponse &r = reply.message.control_response();
        reply.success = r.success();
        reply.error = QString::fromStdString(r.error_message());
        takeAsync(r.async_messages());
    } else {
        const corvane::InferenceResponse &r = reply.message.inference_response();
        reply.success = r.success();
        reply.error = QString::fromStdString(r.error_message());
        takeAsync(r.async_messages());
        if (r.has_output()) {
            const corvane::TensorRef &out = r.output();
            reply.hasOutput = true;
            reply.outputOffset = out.offset();
            reply.outputByteSize = out.byte_size();
            for (const qint64 d : out.shape()) {
                reply.outputShape.append(d);
            }
            // Only a range inside the response area is read; anything else stays unread.
            if (out.offset() <= kResponseAreaBytes &&
                out.byte_size() <= kResponseAreaBytes - out.offset()) {
                // A byte size that is not a multiple of 4 drops the remainder: 10 bytes read 2
                // floats.
                const quint64 count = out.byte_size() / 4;
                reply.output.resize(qsizetype(count));
                corvane::TensorAllocation allocation;
                allocation.offset = out.offset();
                allocation.size = out.byte_size();
                allocation.ok = true;
                // An empty range skips the read but still counts as delivered, with no floats.
                if (count > 0) {
                    m_client->readResponseTensor(allocation, reply.output.data(), count);
                }
            } else {
                // The reply still counts as delivered and keeps its offset and shape, but output
                // stays empty.
                reply.transportError = QStringLiteral("the output lies outside the response area");
            }
        }
    }
    reply.latencyNs = nowNs() - start;
    return reply;
}

Reply HostSession::send(const corvane::CorvaneMessage &request, qint64 startNs)
{
    std::string bytes;
    request.SerializeToString(&bytes);
    // Anything that is not a control request expects an inference response.
    const auto expect = request.has_control_request() ? corvane::CorvaneMessage::kControlResponse
                                                      : corvane::CorvaneMessage::kInferenceResponse;
    Reply reply =
        exchange(QByteArray(bytes.data(), qsizetype(bytes.size())), expect, requestIdOf(request));
    // Overwrites exchange's own figure, so the latency also covers building the message and
    // writing the inputs.
    reply.latencyNs = nowNs() - startNs;
    return reply;
}

bool HostSession::shutdown(int timeoutMs, int *exitCode, Reply *reply)
{
    // The runner is waited for even when the shutdown reply did not arrive, since it may still
    // end.
    Reply r = control(corvane::CONTROL_SHUTDOWN);
    if (reply) {
        *reply = r;
    }
    const auto code = m_runner->waitForExit(timeoutMs);
    // `exitCode` is written only when the runner ended within the timeout.
    if (code && exitCode) {
        *exitCode = *code;
    }
    return code.has_value();
}

QString commandName(int command)
{
    // The generated name lookup gives an empty string for a value the enum does not define; 7 is
    // then shown as "command 7".
    const std::string &name = corvane::ControlCommand_Name(command);
    return name.empty() ? QStringLiteral("command %1").arg(command) : QString::fromStdString(name);
}

QString methodName(int method)
{
    const std::string &name = corvane::InferenceMethod_Name(method);
    return name.empty() ? QStringLiteral("method %1").arg(method) : QString::fromStdString(name);
}

QString levelName(int level)
{
    // Only 0 through 4 have names; 5 is shown as "level 5".
    if (level >= 0 && level < int(std::size(kLevelNames))) {
        return QString::fromLatin1(kLevelNames[level]);
    }
    return QStringLiteral("level %1").arg(level);
}

QString shapeText(const QList<qint64> &shape)
{
    QStringList parts;
    for (const qint64 d : shape) {
        parts.append(QString::number(d));
    }
    // An empty shape gives "[]", and {1, 80, 32} gives "[1, 80, 32]".
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace corvanehost
