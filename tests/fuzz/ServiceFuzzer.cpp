// libFuzzer target: arbitrary bytes and arbitrary tensor references through the runner's
// request handling, with the tiny models from the models folder beside this executable.
//
// The harness plays the host by hand on the real channel: it writes the request area and the
// control block's message buffer (including a message size of its choosing), raises the request
// flag and runs one poll tick of a real CorvaneService. Then it checks what a host relies on:
// every request that parses gets exactly one reply of its kind with its id, nothing else gets
// one, and a successful inference names an output that lies in the response area and matches
// its shape.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include <QCoreApplication>
#include <QMetaObject>

#include "Component/Service/MLService/Corvane/Adapters/DravikAnalyticsRunner.h"
#include "Component/Service/MLService/Corvane/Adapters/DravikConfigRunner.h"
#include "Component/Service/MLService/Corvane/Adapters/DravikLoggerRunner.h"
#include "Component/Service/MLService/Corvane/Adapters/DravikSlots.h"
#include "Component/Service/MLService/Corvane/CorvaneService.h"
#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Corvane.pb.h"
#include "Foundation/Platform/SharedMemorySegment.h"

namespace {

constinit DravikLoggerRunner s_logger;
constinit DravikAnalyticsRunner s_analytics;
DravikConfigRunner s_config(QStringLiteral("auto"));

// The runner's routing: every Qt message becomes a queued log message for the next reply.
void routeToLogger(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const char *file = context.file ? context.file : "";
    const char *function = context.function ? context.function : "";
    switch (type) {
        case QtDebugMsg:
            s_logger.logDebug(file, function, context.line, message);
            break;
        case QtInfoMsg:
            s_logger.logInfo(file, function, context.line, message);
            break;
        case QtWarningMsg:
            s_logger.logWarning(file, function, context.line, message);
            break;
        case QtCriticalMsg:
            s_logger.logError(file, function, context.line, message);
            break;
        case QtFatalMsg:
            s_logger.logCritical(file, function, context.line, message);
            break;
    }
}

struct Harness
{
    corvane::CorvaneService *service = nullptr;
    std::unique_ptr<platform::SharedMemorySegment> control;
    std::unique_ptr<platform::SharedMemorySegment> pool;
    corvane::ControlBlock *block = nullptr;
    unsigned char *requestArea = nullptr;
};

Harness *s_harness = nullptr;

[[noreturn]] void finding(const char *what)
{
    std::fprintf(stderr, "host contract broken: %s\n", what);
    std::abort();
}

std::string someText(FuzzedDataProvider &fdp)
{
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return "fp16";
        case 1:
            return "fp32";
        case 2:
            return {};
        default:
            return fdp.ConsumeRandomLengthString(64);
    }
}

uint64_t someOffset(FuzzedDataProvider &fdp)
{
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
        case 1:
            return fdp.ConsumeIntegralInRange<uint64_t>(0, 256);
        case 2:  // around the end of the request area
            return corvane::kRequestAreaSize - fdp.ConsumeIntegralInRange<uint64_t>(0, 64) +
                   fdp.ConsumeIntegralInRange<uint64_t>(0, 8);
        default:
            return fdp.ConsumeIntegral<uint64_t>();
    }
}

uint64_t someByteSize(FuzzedDataProvider &fdp)
{
    switch (fdp.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
        case 1:
            return fdp.ConsumeIntegralInRange<uint64_t>(0, 64);
        case 2:
            return fdp.ConsumeIntegralInRange<uint64_t>(0, 1 << 16);
        case 3:  // the whole area, or just past it
            return corvane::kRequestAreaSize - fdp.ConsumeIntegralInRange<uint64_t>(0, 8) +
                   fdp.ConsumeIntegralInRange<uint64_t>(0, 8);
        default:
            return fdp.ConsumeIntegral<uint64_t>();
    }
}

void fillTensorRef(FuzzedDataProvider &fdp, corvane::TensorRef *ref)
{
    ref->set_offset(someOffset(fdp));
    ref->set_byte_size(someByteSize(fdp));
    const int rank = fdp.ConsumeIntegralInRange<int>(0, 5);
    // Often a shape that matches the byte size, so that runs happen and results come back.
    const bool consistent = fdp.ConsumeBool();
    const int64_t count = int64_t(ref->byte_size() / 4);
    for (int i = 0; i < rank; ++i) {
        if (consistent) {
            ref->add_shape(i == rank - 1 ? count : 1);
        } else if (fdp.ConsumeBool()) {
            ref->add_shape(fdp.ConsumeIntegralInRange<int64_t>(-2, 64));
        } else {
            ref->add_shape(fdp.ConsumeIntegral<int64_t>());
        }
    }
}

std::string structuredRequest(FuzzedDataProvider &fdp, bool inference)
{
    corvane::CorvaneMessage message;
    if (inference) {
        corvane::InferenceRequest *request = message.mutable_inference_request();
        request->set_request_id(fdp.ConsumeIntegral<uint64_t>());
        const int method = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<int>(0, 3)
                                             : fdp.ConsumeIntegral<int32_t>();
        request->set_method(static_cast<corvane::InferenceMethod>(method));
        const int inputs = fdp.ConsumeIntegralInRange<int>(0, 6);
        for (int i = 0; i < inputs; ++i) {
            corvane::NamedTensorRef *input = request->add_inputs();
            if (fdp.ConsumeBool()) {
                input->set_name(fdp.ConsumeRandomLengthString(16));
            }
            if (fdp.ConsumeIntegralInRange<int>(0, 7) != 0) {
                fillTensorRef(fdp, input->mutable_tensor());
            }
        }
    } else {
        corvane::ControlRequest *request = message.mutable_control_request();
        request->set_request_id(fdp.ConsumeIntegral<uint64_t>());
        const int command = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<int>(0, 6)
                                              : fdp.ConsumeIntegral<int32_t>();
        request->set_command(static_cast<corvane::ControlCommand>(command));
        request->set_vocoder_precision(someText(fdp));
        if (fdp.ConsumeBool()) {
            corvane::VersionHandshakeRequest *hs = request->mutable_version_handshake();
            if (fdp.ConsumeBool()) {
                hs->mutable_client_version()->set_major(fdp.ConsumeIntegral<uint32_t>());
                hs->mutable_client_version()->set_minor(fdp.ConsumeIntegral<uint32_t>());
                hs->mutable_client_version()->set_revision(fdp.ConsumeIntegral<uint32_t>());
            }
            hs->set_client_identifier(fdp.ConsumeRandomLengthString(32));
        }
    }
    std::string bytes;
    message.SerializeToString(&bytes);
    return bytes;
}

int64_t elementCount(const corvane::TensorRef &ref)
{
    int64_t count = 1;
    for (const int64_t d : ref.shape()) {
        if (d < 0 || __builtin_mul_overflow(count, d, &count)) {
            return -1;
        }
    }
    return count;
}

void checkReply(const corvane::CorvaneMessage &request, const std::string &replyBytes)
{
    corvane::CorvaneMessage reply;
    if (!reply.ParseFromString(replyBytes)) {
        finding("the reply does not parse");
    }
    if (request.has_control_request()) {
        if (!reply.has_control_response()) {
            finding("a control request got something other than a control response");
        }
        const corvane::ControlResponse &r = reply.control_response();
        if (r.request_id() != request.control_request().request_id()) {
            finding("control reply with another request id");
        }
        if (!r.success() && r.error_message().empty()) {
            finding("a failed control request without an error text");
        }
        return;
    }
    if (!reply.has_inference_response()) {
        finding("an inference request got something other than an inference response");
    }
    const corvane::InferenceResponse &r = reply.inference_response();
    if (r.request_id() != request.inference_request().request_id()) {
        finding("inference reply with another request id");
    }
    if (!r.success()) {
        if (r.error_message().empty() || r.has_output()) {
            finding("a failed inference without an error text, or with an output");
        }
        return;
    }
    if (!r.has_output()) {
        finding("a successful inference without an output");
    }
    const corvane::TensorRef &out = r.output();
    const int64_t elements = elementCount(out);
    if (out.offset() != 0 || elements < 0 || out.byte_size() != uint64_t(elements) * 4 ||
        out.byte_size() > corvane::kResponseAreaSize) {
        finding("a successful inference whose output does not match the response area or shape");
    }
}

}  // namespace

// The service's reply envelope takes the adapters' queued messages through this function; the
// runner's main source defines it beside its adapters, and so does this program.
void appendPendingAsyncMessages(QList<corvane::RunnerAsyncMessage> &messages)
{
    s_logger.takePendingMessages(messages);
    s_analytics.takePendingMessages(messages);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    setLogger(&s_logger);
    setAnalytics(&s_analytics);
    setConfig(&s_config);
    qInstallMessageHandler(routeToLogger);

    static Harness harness;
    const QString sessionId = QStringLiteral("fuzz-%1").arg(::getpid());
    harness.service = new corvane::CorvaneService(sessionId, &app);
    if (!harness.service->initialize()) {
        std::fprintf(stderr, "cannot create the channel for %s\n", qPrintable(sessionId));
        std::exit(1);
    }
    harness.control = platform::SharedMemorySegment::open(corvane::controlSegmentName(sessionId));
    harness.pool = platform::SharedMemorySegment::open(corvane::poolSegmentName(sessionId));
    harness.block = harness.control->memory().find<corvane::ControlBlock>("ControlBlock").first;
    harness.requestArea = harness.pool->memory().find<unsigned char>("TensorPool").first;
    if (!harness.block || !harness.requestArea) {
        std::fprintf(stderr, "the channel's objects are missing\n");
        std::exit(1);
    }
    s_harness = &harness;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Harness &h = *s_harness;
    FuzzedDataProvider fdp(data, size);

    const int kind = fdp.ConsumeIntegralInRange<int>(0, 3);
    // Request-area contents: what the inputs' byte ranges read.
    const std::vector<uint8_t> area =
        fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 4096));
    std::string bytes;
    uint32_t messageSize = 0;
    switch (kind) {
        case 0:
        case 1:
            bytes = structuredRequest(fdp, kind == 0);
            messageSize = uint32_t(bytes.size());
            break;
        case 2:
            bytes = fdp.ConsumeRemainingBytesAsString();
            break;
        default:
            // A size field that need not match what was written, beyond the buffer included.
            messageSize = fdp.ConsumeIntegral<uint32_t>();
            bytes = fdp.ConsumeRemainingBytesAsString();
            break;
    }
    if (bytes.size() > corvane::kMessageBufferSize) {
        bytes.resize(corvane::kMessageBufferSize);
    }
    if (kind == 2) {
        messageSize = uint32_t(bytes.size());
    }

    if (!area.empty()) {
        std::memcpy(h.requestArea, area.data(), area.size());
    }
    h.block->mutex.lock();
    h.block->messageSize = messageSize;
    std::memcpy(h.block->messageBuffer, bytes.data(), bytes.size());
    h.block->requestReady.store(true, std::memory_order_release);
    h.block->responseReady.store(false, std::memory_order_release);
    h.block->mutex.unlock();

    static const bool verbose = std::getenv("CORVANE_FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        // Triage aid: what this input asks of the service.
        corvane::CorvaneMessage shown;
        const bool parsed =
            messageSize <= bytes.size() && shown.ParseFromArray(bytes.data(), int(messageSize));
        std::fprintf(stderr, "message size %u, %s\n%s", messageSize,
                     parsed ? "parses" : "does not parse", shown.DebugString().c_str());
    }

    // One poll tick, as the service's timer would run it.
    QMetaObject::invokeMethod(h.service, "onPollIPC", Qt::DirectConnection);
    // A shutdown is queued behind its reply; let it run so nothing piles up.
    QCoreApplication::sendPostedEvents();

    h.block->mutex.lock();
    const bool replied = h.block->responseReady.load(std::memory_order_acquire);
    std::string reply;
    if (replied) {
        const uint32_t replySize = h.block->messageSize;
        if (replySize > corvane::kMessageBufferSize) {
            h.block->mutex.unlock();
            finding("a reply larger than the message buffer");
        }
        reply.assign(reinterpret_cast<const char *>(h.block->messageBuffer), replySize);
        h.block->responseReady.store(false, std::memory_order_release);
    }
    const bool taken = !h.block->requestReady.load(std::memory_order_acquire);
    h.block->mutex.unlock();

    if (!taken) {
        finding("the poll tick left the request untaken");
    }
    if (messageSize > corvane::kMessageBufferSize) {
        // No host can post that; the runner drops it as corrupt.
        if (replied) {
            finding("a message size beyond the buffer got a reply");
        }
    } else if (messageSize <= bytes.size()) {
        // Otherwise the service also read older bytes of the buffer, which the oracle ignores.
        corvane::CorvaneMessage request;
        const bool answerable = request.ParseFromArray(bytes.data(), int(messageSize)) &&
                                (request.has_inference_request() || request.has_control_request());
        if (answerable != replied) {
            finding(answerable ? "a request that parses got no reply"
                               : "a message that is no request got a reply");
        }
        if (replied) {
            checkReply(request, reply);
        }
    }
    return 0;
}
