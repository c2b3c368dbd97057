/*
 * Runs the runner's side of an IPC session. initialize creates the shared-memory server, and run
 * starts a poll timer and a parent-check timer, then enters the Qt event loop. Each poll checks
 * the host's shutdown flag, refreshes the heartbeat and hands at most one request to
 * handleMessage, which parses it and dispatches it as a control or inference request. The backend
 * is fetched lazily from a replaceable source and kept in m_backend. Every reply goes through
 * sendReply, which adds queued asynchronous messages up to the buffer size, then postReply, which
 * requeues them when the host has already posted a newer request.
 */
#include "Component/Service/MLService/Corvane/CorvaneService.h"

#include <unistd.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <QCoreApplication>

#include "Base/Core/Common/CorvaneLog.h"
#include "Component/Service/MLService/Corvane/Adapters/AsyncMessageQueue.h"
#include "Component/Service/MLService/CorvaneIPC/AbiVersion.h"
#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Component/Service/MLService/TessalSynth/TessalInferenceBackend.h"
#include "Component/Service/MLService/TessalSynth/TessalInferenceOnnxBackend.h"
#include "Foundation/Platform/ParentProcess.h"

namespace corvane {

namespace {

// Poll period in milliseconds; each tick takes at most one request, so about 100 requests a second
// at most are picked up.
constexpr int kPollIntervalMs = 10;
// The parent's liveness is checked once a second; a dead parent ends the loop with exit code 4.
constexpr int kParentCheckIntervalMs = 1000;
// No single queued message may grow beyond this, so that it always fits a small reply.
constexpr size_t kLargestAsyncMessageBytes = kMessageBufferSize - 1024;
// Its size, including the terminating NUL that sizeof counts, is part of the bytes shrinkToFit
// removes before appending it.
constexpr char kTruncationMark[] = " [truncated]";

// Bytes a base-128 varint takes, one per 7 bits of value: 127 takes 1, 128 takes 2, and 16384
// (2^14) takes 3.
size_t varintLength(size_t value)
{
    size_t length = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++length;
    }
    return length;
}

// Bytes a length-delimited field of `payload` bytes takes, with its one-byte key.
size_t fieldBytes(size_t payload)
{
    // For example, a 200-byte payload takes 1 + 2 + 200 = 203 bytes.
    return 1 + varintLength(payload) + payload;
}

// Shortens the text of a log message too large for any reply, at a character boundary, and
// marks it. False when the message cannot be brought under the limit that way.
bool shrinkToFit(RunnerAsyncMessage &message)
{
    // Messages already within the limit are left untouched, whatever their kind.
    const size_t size = message.ByteSizeLong();
    if (size <= kLargestAsyncMessageBytes) {
        return true;
    }
    // Only log text can be shortened; an oversized analytics message is reported as not fitting,
    // and the caller drops it.
    if (message.payload_case() != RunnerAsyncMessage::kLog) {
        return false;
    }
    std::string *text = message.mutable_log()->mutable_message();
    // The excess covers the overshoot plus sizeof(kTruncationMark), which is 13. A message 10
    // bytes over therefore loses 23 text bytes before the 12-character mark is appended.
    const size_t excess = size - kLargestAsyncMessageBytes + sizeof(kTruncationMark);
    // If the text is no longer than what must go, nothing of it would remain, so the message
    // counts as unfit.
    if (excess >= text->size()) {
        return false;
    }
    size_t keep = text->size() - excess;
    // Steps back over UTF-8 continuation bytes (10xxxxxx), so the cut lands before a lead byte and
    // no character is split. If keep reaches 0, only the mark is left.
    while (keep > 0 && (static_cast<unsigned char>((*text)[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    text->resize(keep);
    text->append(kTruncationMark);
    // The size is measured again after the edit; true means the message now fits under
    // kLargestAsyncMessageBytes.
    return message.ByteSizeLong() <= kLargestAsyncMessageBytes;
}

// Sums the messages' own serialised sizes, without the per-field key and length bytes a reply
// would add.
size_t serialisedBytes(const QList<RunnerAsyncMessage> &messages)
{
    size_t bytes = 0;
    for (const RunnerAsyncMessage &message : messages) {
        bytes += message.ByteSizeLong();
    }
    return bytes;
}

TessalInferenceBackend *onnxBackend()
{
    return TessalInferenceOnnxBackend::instance();
}

// Consulted by ensureBackendInitialized while m_backend is null; it is shared by every service in
// the process.
CorvaneService::BackendSource s_backendSource = &onnxBackend;

}  // namespace

void CorvaneService::setBackendSource(BackendSource source)
{
    // A null source restores the default, so the pointer that is called is never null.
    s_backendSource = source ? source : &onnxBackend;
}

// Takes the parent record made at start-up. m_parentPid is a copy of its pid, used here only in
// log lines.
CorvaneService::CorvaneService(const QString &sessionId, QObject *parent)
    : QObject(parent), m_sessionId(sessionId)
{
    m_parent = platform::ParentProcess::take();
    m_parentPid = m_parent.pid;
    cvInfo() << "Parent process ID:" << m_parentPid;
}

CorvaneService::~CorvaneService()
{
    // Closing the server tears the channel down on destruction; there is no server to close if
    // initialize never ran.
    if (m_server) {
        m_server->close();
    }
}

bool CorvaneService::initialize()
{
    // A repeated initialize closes the previous server before replacing it.
    if (m_server) {
        m_server->close();
    }
    m_server = std::make_unique<CorvaneIPCServer>();
    // On failure false is returned before the timers are connected, so run must not be called
    // then.
    if (!m_server->create(m_sessionId)) {
        cvCritical() << "Failed to create IPC server for session:" << m_sessionId;
        return false;
    }
    cvInfo() << "IPC server created for session:" << m_sessionId;
    // onPollIPC dereferences m_server, so the poll timer is wired only once creation has
    // succeeded.
    connect(&m_pollTimer, &QTimer::timeout, this, &CorvaneService::onPollIPC);
    connect(&m_parentCheckTimer, &QTimer::timeout, this, &CorvaneService::onCheckParentProcess);
    return true;
}

int CorvaneService::run()
{
    // The timers start only here, after initialize; polling and parent checks begin with the event
    // loop.
    m_pollTimer.start(kPollIntervalMs);
    m_parentCheckTimer.start(kParentCheckIntervalMs);
    cvInfo() << "Corvane entering Qt event loop";
    const int result = QCoreApplication::exec();
    cvInfo() << "CorvaneService event loop ended with code:" << result;
    // Sessions are released after the loop has ended, on every way out of it.
    if (m_backendInitialized && m_backend) {
        m_backend->releaseSessions();
    }
    // A non-zero code passed to the event loop's exit wins. Otherwise m_exitCode is returned,
    // which onCheckParentProcess sets to 4.
    return result != 0 ? result : m_exitCode;
}

// Called by the termination notifier, by the host's shutdown flag or command, and by the parent
// check. Stopping both timers first keeps further ticks from running while the loop winds down.
void CorvaneService::requestShutdown()
{
    cvInfo() << "Shutdown requested";
    m_pollTimer.stop();
    m_parentCheckTimer.stop();
    QCoreApplication::quit();
}

void CorvaneService::onPollIPC()
{
    // The host's shared-memory flag takes priority over any waiting request.
    if (m_server->isShutdownRequested()) {
        cvInfo() << "Shutdown flag detected in shared memory";
        requestShutdown();
        return;
    }
    // Refreshed on every tick, so the host sees the runner alive even when no requests arrive.
    m_server->updateHeartbeat();
    QByteArray request;
    // Called with a zero wait, so a poll does not hold up the event loop.
    if (m_server->waitForRequest(request, 0)) {
        handleMessage(request);
    }
}

// Builds three callbacks: a model's idle bytes, a freshly made idle session, and installing one,
// which returns what the backend gives back. With no backend they yield 0, an empty pointer, or
// the fresh session handed back.
IdleMemoryRelease::Sessions CorvaneService::idleSessions()
{
    // A model has run before any of these is called, so the backend is set, and it is never
    // replaced: the give-back thread may read it.
    return {[this](TessalModel model) { return m_backend ? m_backend->idleMemoryBytes(model) : 0; },
            [this](TessalModel model) {
                return m_backend ? m_backend->makeIdleSession(model)
                                 : std::unique_ptr<TessalIdleSession>();
            },
            [this](std::unique_ptr<TessalIdleSession> fresh) {
                return m_backend ? m_backend->installIdleSession(std::move(fresh))
                                 : std::move(fresh);
            }};
}

void CorvaneService::onCheckParentProcess()
{
    if (!isParentProcessAlive()) {
        cvWarning() << "Parent process (PID:" << m_parentPid
                    << ") is no longer alive, shutting down";
        // Code 4 reaches the process exit through run, marking an end caused by the parent's
        // disappearance.
        m_exitCode = 4;
        requestShutdown();
    }
}

bool CorvaneService::isParentProcessAlive()
{
    // Also gone: a parent that had died before it could be opened, and one whose death made
    // this process be adopted (then its id may already name another process).
    return m_parent.isAlive();
}

void CorvaneService::handleMessage(const QByteArray &data)
{
    CorvaneMessage message;
    // Unparsable bytes are logged and dropped with no reply, since no request id can be read from
    // them.
    if (!message.ParseFromArray(data.constData(), static_cast<int>(data.size()))) {
        cvCritical() << "Failed to parse incoming message";
        return;
    }
    switch (message.payload_case()) {
        case CorvaneMessage::kInferenceRequest:
            handleInferenceRequest(message.inference_request());
            break;
        case CorvaneMessage::kControlRequest:
            handleControlRequest(message.control_request());
            break;
        // An envelope with no known payload also gets no reply.
        default:
            cvCritical() << "Unknown message type:" << static_cast<int>(message.payload_case());
            break;
    }
}

void CorvaneService::handleControlRequest(const ControlRequest &request)
{
    const quint64 requestId = request.request_id();
    // The switch works on the int value, so numbers outside the enum reach default and get an
    // "Unknown command" reply.
    switch (static_cast<int>(request.command())) {
        case CONTROL_INIT: {
            cvInfo() << "Received CONTROL_INIT";
            // A second CONTROL_INIT returns true at once, because ensureBackendInitialized checks
            // m_backendInitialized first.
            const bool ok = ensureBackendInitialized();
            sendControlResponse(requestId, ok,
                                ok ? QString() : QStringLiteral("Failed to initialize backend"));
            break;
        }
        case CONTROL_SHUTDOWN:
            cvInfo() << "Received CONTROL_SHUTDOWN";
            sendControlResponse(requestId, true, QString());
            // Queued behind the reply, so the host has its answer before the loop ends.
            QTimer::singleShot(0, this, &CorvaneService::requestShutdown);
            break;
        case CONTROL_RELEASE_SESSIONS:
            cvInfo() << "Received CONTROL_RELEASE_SESSIONS";
            if (m_backendInitialized && m_backend) {
                m_backend->releaseSessions();
                // Cleared so the next init or inference request calls ensureSessions again;
                // m_backend itself is kept.
                m_backendInitialized = false;
            }
            sendControlResponse(requestId, true, QString());
            break;
        case CONTROL_ENSURE_VOCODER: {
            const QString precision = QString::fromStdString(request.vocoder_precision());
            cvInfo() << "Received CONTROL_ENSURE_VOCODER, precision:" << precision;
            // Refused until the backend is initialized, which includes the time after
            // CONTROL_RELEASE_SESSIONS.
            if (!m_backendInitialized) {
                sendControlResponse(requestId, false, QStringLiteral("Backend not initialized"));
                break;
            }
            const bool ok = m_backend->ensureVocoderSession(precision);
            sendControlResponse(
                requestId, ok, ok ? QString() : QStringLiteral("Failed to ensure vocoder session"));
            break;
        }
        case CONTROL_HEARTBEAT:
            // Beyond the per-tick refresh, the host can force a heartbeat and receive a reply.
            m_server->updateHeartbeat();
            sendControlResponse(requestId, true, QString());
            break;
        case CONTROL_VERSION_HANDSHAKE: {
            cvInfo() << "Received CONTROL_VERSION_HANDSHAKE";
            // Missing fields read as 0.0.0; each wire number keeps its low 16 bits.
            const AbiVersionProto &wire = request.version_handshake().client_version();
            AbiVersion client;
            // Only the low 16 bits survive the cast: a wire major of 65537 reads as 1.
            client.major = static_cast<uint16_t>(wire.major());
            client.minor = static_cast<uint16_t>(wire.minor());
            client.revision = static_cast<uint16_t>(wire.revision());
            const AbiVersion server = kCorvaneAbiVersion;
            const bool compatible = server.isCompatibleWith(client);
            cvInfo() << "Version handshake: client=" << client.toString()
                     << "server=" << server.toString() << "compatible=" << compatible;

            ControlResponse reply;
            reply.set_request_id(requestId);
            // success mirrors compatibility, so a host that checks only success still sees the
            // refusal.
            reply.set_success(compatible);
            VersionHandshakeResponse *handshake = reply.mutable_version_handshake();
            handshake->set_compatible(compatible);
            handshake->mutable_server_version()->set_major(server.major);
            handshake->mutable_server_version()->set_minor(server.minor);
            handshake->mutable_server_version()->set_revision(server.revision);
            handshake->set_server_identifier("Corvane");
            if (compatible) {
                // Stored only when compatible; an incompatible handshake leaves any earlier
                // peerVersion in place.
                m_server->peerVersion = client;
                cvInfo() << "Version handshake successful";
            } else {
                const QString error = QStringLiteral("Version incompatible: client=%1 server=%2")
                                          .arg(client.toString(), server.toString());
                // The same text goes into both the reply and its handshake part.
                reply.set_error_message(error.toStdString());
                handshake->set_error_message(error.toStdString());
                cvCritical() << error;
            }
            sendReply(reply);
            break;
        }
        default:
            cvCritical() << "Unknown control command:" << static_cast<int>(request.command());
            sendControlResponse(requestId, false, QStringLiteral("Unknown command"));
            break;
    }
}

bool CorvaneService::ensureBackendInitialized()
{
    if (m_backendInitialized) {
        return true;
    }
    cvInfo() << "Initializing ONNX backend...";
    try {
        // The backend is fetched once and kept, so after a release only its sessions are rebuilt.
        if (!m_backend) {
            m_backend = s_backendSource();
        }
        if (!m_backend) {
            // Only while the application registry is being torn down.
            throw std::runtime_error("inference backend unavailable");
        }
        // The flag is set only after ensureSessions returns, so a throw leaves it false and the
        // next request tries again.
        m_backend->ensureSessions();
        m_backendInitialized = true;
        cvInfo() << "ONNX backend initialized successfully";
        return true;
    } catch (const std::exception &e) {
        cvCritical() << "Failed to initialize backend:" << e.what();
    } catch (...) {
        // A platform query may throw something that is not a standard exception; the runner
        // answers the request instead of ending.
        cvCritical() << "Failed to initialize backend:"
                     << "unknown exception";
    }
    return false;
}

void CorvaneService::handleInferenceRequest(const InferenceRequest &request)
{
    const quint64 requestId = request.request_id();
    // Each inference initializes the backend on demand, so a CONTROL_INIT is not required first.
    if (!ensureBackendInitialized()) {
        sendInferenceResponse(requestId, false, QStringLiteral("Backend not initialized"));
        return;
    }
    try {
        // Byte size / 4 floats, zero unless the whole range lies in the request area; the
        // 1 to 3 bytes beyond the last whole float are left out.
        const auto readInputTensor = [this](const NamedTensorRef &input) {
            const TensorRef &ref = input.tensor();
            TensorData tensor;
            tensor.shape.reserve(ref.shape_size());
            for (const qint64 dimension : ref.shape()) {
                tensor.shape.append(dimension);
            }
            // Whole floats only: a byte size of 10 gives a count of 2, and 8 bytes are copied.
            const uint64_t count = ref.byte_size() / 4;
            const unsigned char *bytes = m_server->requestTensorData(ref.offset(), ref.byte_size());
            // Checked in floats against the area's float capacity. The throw is caught below and
            // becomes a failed response carrying its text.
            if (count > kRequestAreaSize / 4) {
                // No tensor of the request can be this large; sizing a list from it would only
                // exhaust memory.
                throw std::length_error("Input tensor larger than the request area");
            }
            tensor.data.resize(static_cast<qsizetype>(count));
            if (bytes && count > 0) {
                std::memcpy(tensor.data.data(), bytes, count * 4);
            }
            return tensor;
        };

        TensorData result;
        // Switched on as an int, so unknown method numbers reach default and get a failure reply.
        const int method = static_cast<int>(request.method());
        const int inputCount = request.inputs_size();
        switch (method) {
            case INFERENCE_DCAE:
            case INFERENCE_MEL2PITCH: {
                if (inputCount < 1) {
                    sendInferenceResponse(
                        requestId, false,
                        method == INFERENCE_DCAE
                            ? QStringLiteral("DCAE requires 1 input tensor")
                            : QStringLiteral("Mel2Pitch requires 1 input tensor"));
                    return;
                }
                // Checked before anything is sized: a range outside the area, however large,
                // is refused as such.
                const TensorRef &ref = request.inputs(0).tensor();
                if (!m_server->requestTensorData(ref.offset(), ref.byte_size())) {
                    sendInferenceResponse(requestId, false,
                                          QStringLiteral("Failed to get input tensor pointer"));
                    return;
                }
                const TensorData input = readInputTensor(request.inputs(0));
                const bool dcae = method == INFERENCE_DCAE;
                // Scoped to the backend call: it is constructed with the model before the run and
                // destroyed right after result is assigned.
                const IdleMemoryRelease::Run watch(
                    m_idleMemory, dcae ? TessalModel::DCAE : TessalModel::Mel2Pitch);
                result = dcae ? m_backend->runDCAEInference(input)
                              : m_backend->runMel2PitchInference(input);
                break;
            }
            case INFERENCE_VOCODER: {
                if (inputCount < 4) {
                    sendInferenceResponse(requestId, false,
                                          QStringLiteral("Vocoder requires 4 input tensors"));
                    return;
                }
                // Inputs are read in the order mel, pulse, noise, in; any inputs beyond the fourth
                // are ignored.
                const TensorData mel = readInputTensor(request.inputs(0));
                const TensorData pulse = readInputTensor(request.inputs(1));
                const TensorData noise = readInputTensor(request.inputs(2));
                const TensorData in = readInputTensor(request.inputs(3));
                const IdleMemoryRelease::Run watch(m_idleMemory, TessalModel::Vocoder);
                result = m_backend->runVocoderInference(mel, pulse, noise, in);
                break;
            }
            default:
                sendInferenceResponse(requestId, false, QStringLiteral("Unknown inference method"));
                return;
        }

        // Four bytes per float: 1000 floats need 4000 bytes of response area.
        const uint64_t byteCount = static_cast<uint64_t>(result.data.size()) * 4;
        const TensorAllocation allocation = m_server->allocateResponseTensor(byteCount);
        if (!allocation.ok) {
            sendInferenceResponse(requestId, false,
                                  QStringLiteral("Failed to allocate output tensor"));
            return;
        }
        unsigned char *target = m_server->responseTensorData(allocation.offset, allocation.size);
        if (!target) {
            sendInferenceResponse(requestId, false,
                                  QStringLiteral("Failed to get output tensor pointer"));
            return;
        }
        // An empty result still gets a successful reply, with byte size 0 and its shape.
        if (byteCount > 0) {
            std::memcpy(target, result.data.constData(), byteCount);
        }

        InferenceResponse reply;
        reply.set_request_id(requestId);
        reply.set_success(true);
        TensorRef *output = reply.mutable_output();
        output->set_offset(allocation.offset);
        // Set from byteCount, the float count times four, not from allocation.size.
        output->set_byte_size(byteCount);
        for (const qint64 dimension : result.shape) {
            output->add_shape(dimension);
        }
        sendReply(reply);
    } catch (const std::exception &e) {
        cvCritical() << "Inference exception:" << e.what();
        sendInferenceResponse(requestId, false, QString::fromUtf8(e.what()));
    }
}

void CorvaneService::sendControlResponse(quint64 requestId, bool success, const QString &error)
{
    ControlResponse reply;
    reply.set_request_id(requestId);
    reply.set_success(success);
    // An empty error leaves the field unset, so a successful reply carries no error message.
    if (!error.isEmpty()) {
        reply.set_error_message(error.toStdString());
    }
    sendReply(reply);
}

void CorvaneService::sendInferenceResponse(quint64 requestId, bool success, const QString &error)
{
    InferenceResponse reply;
    reply.set_request_id(requestId);
    reply.set_success(success);
    if (!error.isEmpty()) {
        reply.set_error_message(error.toStdString());
    }
    sendReply(reply);
}

template <typename Reply>
void CorvaneService::attachAsyncMessages(Reply &reply)
{
    // Messages below this index were already shrunk by an earlier call, so only the ones taken now
    // are checked.
    const qsizetype alreadyTaken = m_undeliveredAsyncMessages.size();
    // While the held-back messages alone fill an adapter's bound, what the adapters queued
    // stays there, bounded, until these have gone: replies that cannot carry everything must
    // not grow this list either.
    if (alreadyTaken < kMaxQueuedAsyncMessages &&
        serialisedBytes(m_undeliveredAsyncMessages) < kMaxQueuedAsyncBytes) {
        appendPendingAsyncMessages(m_undeliveredAsyncMessages);
    }
    for (qsizetype i = alreadyTaken; i < m_undeliveredAsyncMessages.size();) {
        // The index advances only when the message is kept; a removal moves the next message into
        // slot i.
        if (shrinkToFit(m_undeliveredAsyncMessages[i])) {
            ++i;
        } else {
            m_undeliveredAsyncMessages.removeAt(i);
            cvWarning() << "Dropped an asynchronous message too large for any response";
        }
    }

    // The envelope is one length-delimited field holding the reply; each message adds one
    // field to the reply.
    size_t replyBytes = reply.ByteSizeLong();
    qsizetype taken = 0;
    for (const RunnerAsyncMessage &message : std::as_const(m_undeliveredAsyncMessages)) {
        // For example, a 900-byte reply and a 100-byte message grow to 900 + 1 + 1 + 100 = 1002.
        // The message is added only if the envelope field, 1 + 2 + 1002 = 1005 bytes, fits
        // kMessageBufferSize.
        const size_t grown = replyBytes + fieldBytes(message.ByteSizeLong());
        if (fieldBytes(grown) > kMessageBufferSize) {
            // Stops at the first message that does not fit, so order is kept and later, smaller
            // ones wait for the next reply.
            break;
        }
        reply.add_async_messages()->CopyFrom(message);
        replyBytes = grown;
        ++taken;
    }
    // Removes the prefix that was sent; the rest waits for the next reply or for
    // takeUndeliveredAsyncMessages.
    m_undeliveredAsyncMessages.remove(0, taken);
}

void CorvaneService::takeUndeliveredAsyncMessages(QList<RunnerAsyncMessage> &messages)
{
    // Used on the exit path: held-back messages go after whatever the caller's list already holds,
    // and the clear leaves this list empty.
    messages.append(std::move(m_undeliveredAsyncMessages));
    m_undeliveredAsyncMessages.clear();
}

void CorvaneService::postReply(
    const CorvaneMessage &envelope, quint64 requestId,
    const google::protobuf::RepeatedPtrField<RunnerAsyncMessage> &asyncMessages)
{
    std::string bytes;
    // The envelope is serialised once; the async messages inside it are also passed separately so
    // they can be requeued.
    envelope.SerializeToString(&bytes);
    bool requestWaiting = false;
    // Requeuing happens only when the send fails while a newer request is waiting; a successful
    // send, or a failure with nothing waiting, returns here.
    if (m_server->sendResponse(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())),
                               &requestWaiting) ||
        !requestWaiting) {
        return;
    }
    // The host gave up on this request and posted another, which gets its own reply; the
    // messages this one carried go first in that reply, in their order.
    QList<RunnerAsyncMessage> carried(asyncMessages.begin(), asyncMessages.end());
    carried.append(std::move(m_undeliveredAsyncMessages));
    m_undeliveredAsyncMessages = std::move(carried);
    cvWarning() << "Late reply dropped, a newer request is waiting; request id:" << requestId;
}

void CorvaneService::sendReply(ControlResponse &reply)
{
    // Messages are attached before the reply is copied into the envelope, so the envelope carries
    // them.
    attachAsyncMessages(reply);
    CorvaneMessage envelope;
    envelope.mutable_control_response()->CopyFrom(reply);
    postReply(envelope, reply.request_id(), reply.async_messages());
}

void CorvaneService::sendReply(InferenceResponse &reply)
{
    // The same order as the control reply: attach, wrap, then post with the attached list for
    // possible requeuing.
    attachAsyncMessages(reply);
    CorvaneMessage envelope;
    envelope.mutable_inference_response()->CopyFrom(reply);
    postReply(envelope, reply.request_id(), reply.async_messages());
}

}  // namespace corvane
