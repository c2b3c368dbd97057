// The other end of the cross-process channel tests: a small runner or host stand-in.
//
//   corvane_ipc_peer serve <id>        runner: answers requests until shutdown (see below)
//   corvane_ipc_peer --session-id <id> the same, started as the runner is
//   corvane_ipc_peer create-idle <id>  runner: creates the channel and does nothing more
//   corvane_ipc_peer hold-client <id>  host: connects and stays attached
//   corvane_ipc_peer hold-mutex <id>   host: connects and keeps the control block's mutex
//   corvane_ipc_peer close-on-signal <id>
//                                      runner: catches termination signals as the runner does
//                                      and creates the channel; on the first signal closes it,
//                                      held for good where its first name is about to go
//
// It reports on stdout, one word per line ("ready", "connected", "locked", "taken",
// "closing", ...).
// `serve` answers a control request by its vocoder_precision text: "echo" sends the request's
// bytes back, "delay:<ms>" answers late, "die" kills itself after taking it, "hang" takes it
// and never answers, "answer-as:<n>" answers as if it were request n; any other text gets a
// plain success. CONTROL_SHUTDOWN is answered, then the peer exits. An inference request gets
// output[i] = 2 * input0[i] + input1[i] (input1 optional) in the response area, answered as
// request n when its first input is named "answer-as:<n>".

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QString>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Corvane.pb.h"
#include "Foundation/Platform/SharedMemorySegment.h"
#include "Foundation/Platform/ShmLease.h"
#include "Foundation/Platform/ShmUnlinkList.h"
#include "Foundation/Platform/TerminationSignals.h"

namespace {

void say(const char *word)
{
    std::printf("%s\n", word);
    std::fflush(stdout);
}

[[noreturn]] void idleForever()
{
    for (;;) {
        ::pause();
    }
}

QByteArray serialized(const corvane::CorvaneMessage &m)
{
    std::string out;
    m.SerializeToString(&out);
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

// The request id a reply names: `id`, unless `how` is "answer-as:<n>".
uint64_t answeredId(uint64_t id, const std::string &how)
{
    return how.rfind("answer-as:", 0) == 0 ? std::stoull(how.substr(10)) : id;
}

bool answerInference(corvane::CorvaneIPCServer &server, const corvane::InferenceRequest &req)
{
    corvane::CorvaneMessage reply;
    corvane::InferenceResponse *r = reply.mutable_inference_response();
    r->set_request_id(
        answeredId(req.request_id(), req.inputs_size() > 0 ? req.inputs(0).name() : ""));
    std::vector<const float *> inputs;
    uint64_t count = 0;
    for (const auto &in : req.inputs()) {
        const auto *p = reinterpret_cast<const float *>(
            server.requestTensorData(in.tensor().offset(), in.tensor().byte_size()));
        if (!p) {
            r->set_error_message("input out of range");
            return server.sendResponse(serialized(reply));
        }
        inputs.push_back(p);
        count = in.tensor().byte_size() / sizeof(float);
    }
    const corvane::TensorAllocation a = server.allocateResponseTensor(count * sizeof(float));
    auto *out = reinterpret_cast<float *>(server.responseTensorData(a.offset, a.size));
    if (!a.ok || !out || inputs.empty()) {
        r->set_error_message("no output");
        return server.sendResponse(serialized(reply));
    }
    for (uint64_t i = 0; i < count; ++i) {
        out[i] = 2 * inputs[0][i] + (inputs.size() > 1 ? inputs[1][i] : 0.0f);
    }
    r->set_success(true);
    r->mutable_output()->set_offset(a.offset);
    r->mutable_output()->set_byte_size(a.size);
    r->mutable_output()->mutable_shape()->CopyFrom(req.inputs(0).tensor().shape());
    return server.sendResponse(serialized(reply));
}

int serve(const QString &id)
{
    corvane::CorvaneIPCServer server;
    if (!server.create(id)) {
        say("failed");
        return 1;
    }
    say("ready");
    for (;;) {
        if (server.isShutdownRequested()) {
            say("shutdown");
            return 0;
        }
        server.updateHeartbeat();
        QByteArray bytes;
        if (!server.waitForRequest(bytes, 20)) {
            continue;
        }
        corvane::CorvaneMessage m;
        if (!m.ParseFromArray(bytes.constData(), static_cast<int>(bytes.size()))) {
            say("unparsable");
            continue;
        }
        if (m.payload_case() == corvane::CorvaneMessage::kInferenceRequest) {
            answerInference(server, m.inference_request());
            continue;
        }
        const corvane::ControlRequest &c = m.control_request();
        const std::string how = c.vocoder_precision();
        if (how == "die") {
            say("taken");
            ::raise(SIGKILL);
        }
        if (how == "hang") {
            say("taken");
            idleForever();
        }
        if (how == "echo") {
            server.sendResponse(bytes);
            continue;
        }
        if (how.rfind("delay:", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(how.substr(6))));
        }
        corvane::CorvaneMessage reply;
        reply.mutable_control_response()->set_request_id(answeredId(c.request_id(), how));
        reply.mutable_control_response()->set_success(true);
        server.sendResponse(serialized(reply));
        if (c.command() == corvane::CONTROL_SHUTDOWN) {
            say("shutdown");
            return 0;
        }
    }
}

// Closing, at the first name's removal: says so, and goes no further.
void holdAtFirstRemoval(const char *)
{
    static std::atomic<bool> held{false};
    if (!held.exchange(true)) {
        say("closing");
        idleForever();
    }
}

int closeOnSignal(const QString &id)
{
    using platform::TerminationSignals;
    if (!TerminationSignals::catchSignals()) {
        say("failed");
        return 1;
    }
    TerminationSignals::setForcedEndAction([] { platform::ShmUnlinkList::unlinkAll(); });
    corvane::CorvaneIPCServer server;
    if (!server.create(id)) {
        say("failed");
        return 1;
    }
    say("ready");
    pollfd signalled{TerminationSignals::fd(), POLLIN, 0};
    while (::poll(&signalled, 1, -1) != 1) {
    }
    platform::ShmLease::setPauseBeforeRemovalForTesting(&holdAtFirstRemoval);
    server.close();
    TerminationSignals::endByCaughtSignal();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: corvane_ipc_peer <mode> <session id>\n");
        return 2;
    }
    const std::string mode = argv[1];
    const QString id = QString::fromUtf8(argv[2]);
    if (mode == "serve" || mode == "--session-id") {
        return serve(id);
    }
    if (mode == "close-on-signal") {
        return closeOnSignal(id);
    }
    if (mode == "create-idle") {
        corvane::CorvaneIPCServer server;
        say(server.create(id) ? "ready" : "failed");
        idleForever();
    }
    corvane::CorvaneIPCClient client;
    if (!client.connect(id, nullptr)) {
        say("failed");
        return 1;
    }
    if (mode == "hold-client") {
        say("connected");
        idleForever();
    }
    if (mode == "hold-mutex") {
        auto segment = platform::SharedMemorySegment::open(corvane::controlSegmentName(id));
        auto *block = segment->memory().find<corvane::ControlBlock>("ControlBlock").first;
        if (!block || !block->mutex.try_lock()) {
            say("failed");
            return 1;
        }
        say("locked");
        idleForever();
    }
    return 2;
}
