// The channel between two real processes: this test process on one end, corvane_ipc_peer on
// the other. Every test uses session identifiers of its own, so parallel runs never collide.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <QDateTime>

#include <gtest/gtest.h>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Corvane.pb.h"
#include "Foundation/Platform/NamedEvent.h"
#include "Foundation/Platform/ProcessHandle.h"
#include "Foundation/Platform/SharedMemorySegment.h"
#include "LogCapture.h"
#include "PeerProcess.h"

using corvane::ControlBlock;
using corvane::CorvaneIPCClient;
using corvane::CorvaneIPCServer;
using testsupport::LogCapture;
using Clock = std::chrono::steady_clock;

namespace {

// Generous bound for anything that should take milliseconds, so a loaded machine cannot fail
// a test by being slow; the figures themselves are measured by the benchmark.
constexpr int kStartupMs = 20000;

const char *kPeer = "corvane_ipc_peer";

QByteArray serialized(const corvane::CorvaneMessage &m)
{
    std::string out;
    m.SerializeToString(&out);
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

QByteArray controlRequest(uint64_t id, const std::string &how,
                          corvane::ControlCommand command = corvane::CONTROL_HEARTBEAT)
{
    corvane::CorvaneMessage m;
    m.mutable_control_request()->set_request_id(id);
    m.mutable_control_request()->set_command(command);
    m.mutable_control_request()->set_vocoder_precision(how);
    return serialized(m);
}

// The /dev/shm entries a mishandled identifier could have produced: any of the session's name
// prefixes followed by the identifier's text up to its first "/". (Other processes' names come
// and go meanwhile; these do not.)
std::set<std::string> shmEntriesLike(const std::string &id)
{
    const std::string stem = id.substr(0, id.find('/'));
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string file = entry.path().filename().string();
        for (const char *prefix :
             {"ZUV_Corvane_Ctrl_", "ZUV_Corvane_Pool_", "Global%5CZUV_Dravik_ReqReady_",
              "Global%5CZUV_Dravik_RespReady_"}) {
            if (file.rfind(prefix + stem, 0) == 0) {
                names.insert(file);
            }
        }
    }
    return names;
}

std::vector<std::string> objectNames(const QString &id)
{
    return {corvane::controlSegmentName(id), corvane::poolSegmentName(id),
            platform::NamedEvent::osName(corvane::requestEventName(id).toStdString()).substr(1),
            platform::NamedEvent::osName(corvane::responseEventName(id).toStdString()).substr(1)};
}

// A view of the control block from this process, as the host's other code would have it.
struct BlockView
{
    explicit BlockView(const QString &id)
        : segment(platform::SharedMemorySegment::open(corvane::controlSegmentName(id))),
          block(segment->memory().find<ControlBlock>("ControlBlock").first)
    {
    }
    std::unique_ptr<platform::SharedMemorySegment> segment;
    ControlBlock *block;
};

// A runner stand-in serving `id`, with the host's client connected to it.
class WithRunner : public ::testing::Test
{
protected:
    void start(const std::string &mode = "serve")
    {
        runner = std::make_unique<PeerProcess>(kPeer, std::vector<std::string>{mode, id});
        ASSERT_EQ(runner->readLine(kStartupMs), "ready");
        handle = platform::ProcessHandle::open(runner->pid());
        ASSERT_TRUE(handle.isValid());
        ASSERT_TRUE(client.connect(QString::fromStdString(id), &handle));
        view = std::make_unique<BlockView>(QString::fromStdString(id));
        ASSERT_NE(view->block, nullptr);
    }

    void TearDown() override
    {
        view.reset();
        client.disconnect();
        runner.reset();
        // The killed runner's leftovers, if any.
        for (const std::string &name : objectNames(QString::fromStdString(id))) {
            platform::SharedMemorySegment::removeIfUnused(name);
        }
    }

    std::string id = uniqueSessionId("runner");
    std::unique_ptr<PeerProcess> runner;
    platform::ProcessHandle handle;
    CorvaneIPCClient client;
    std::unique_ptr<BlockView> view;
};

TEST_F(WithRunner, FullExchangeCarriesTensorsInBothAreas)
{
    start();
    ASSERT_EQ(client.getServerVersion().value().toString(), QStringLiteral("1.0.0"));
    EXPECT_TRUE(client.isServerAlive());
    for (int round = 0; round < 2; ++round) {
        const float a[] = {1.0f, 2.0f, 3.0f, 4.0f + round};
        const float b[] = {0.5f, 0.25f, -1.0f, 10.0f};
        const auto inA = client.allocateRequestTensor(sizeof a);
        const auto inB = client.allocateRequestTensor(sizeof b);
        EXPECT_EQ(inA.offset, 0u);
        EXPECT_EQ(inB.offset, sizeof a);
        client.writeRequestTensor(inA, a, 4);
        client.writeRequestTensor(inB, b, 4);
        corvane::CorvaneMessage m;
        auto *req = m.mutable_inference_request();
        req->set_request_id(100 + round);
        req->set_method(corvane::INFERENCE_DCAE);
        for (const auto &in : {inA, inB}) {
            auto *t = req->add_inputs()->mutable_tensor();
            t->set_offset(in.offset);
            t->set_byte_size(in.size);
            t->add_shape(1);
            t->add_shape(4);
        }
        QByteArray bytes;
        ASSERT_TRUE(client.sendRequest(serialized(m), bytes, kStartupMs));
        corvane::CorvaneMessage reply;
        ASSERT_TRUE(reply.ParseFromArray(bytes.constData(), static_cast<int>(bytes.size())));
        const auto &r = reply.inference_response();
        ASSERT_TRUE(r.success()) << r.error_message();
        EXPECT_EQ(r.request_id(), 100u + round);
        EXPECT_EQ(r.output().offset(), 0u);
        ASSERT_EQ(r.output().byte_size(), sizeof a);
        float out[4] = {};
        client.readResponseTensor({r.output().offset(), r.output().byte_size(), true}, out, 4);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[i], 2 * a[i] + b[i]) << i;
        }
    }
}

TEST_F(WithRunner, MessageOfExactlyTheBufferSizeGoesBothWaysAndOneByteMoreIsRefused)
{
    start();
    // The echo request, then an unknown top-level field (number 9, length-delimited, a
    // three-byte length) that decoders skip, filling the message to exactly 61440 bytes.
    QByteArray exact = controlRequest(1, "echo");
    const int fillerLength = 61440 - int(exact.size()) - 4;
    exact.append(char(0x4A));
    exact.append(char(0x80 | (fillerLength & 0x7F)));
    exact.append(char(0x80 | ((fillerLength >> 7) & 0x7F)));
    exact.append(char((fillerLength >> 14) & 0x7F));
    exact.append(QByteArray(fillerLength, 'f'));
    ASSERT_EQ(exact.size(), 61440);
    QByteArray response;
    ASSERT_TRUE(client.sendRequest(exact, response, kStartupMs));
    EXPECT_EQ(response, exact);

    LogCapture log;
    EXPECT_FALSE(client.sendRequest(exact + 'x', response, kStartupMs));
    EXPECT_EQ(log.texts().size(), 1);
    EXPECT_TRUE(log.texts().value(0).endsWith("Request data too large: 61441 bytes"));
    EXPECT_FALSE(view->block->requestReady);
    EXPECT_EQ(view->block->messageSize, 61440u);
}

TEST_F(WithRunner, TimeoutsOfZeroFiniteAndNoLimitAndTheLateAnswer)
{
    start();
    LogCapture log;
    QByteArray response = "kept";
    const auto answeredId = [&response] {
        corvane::CorvaneMessage reply;
        return reply.ParseFromArray(response.constData(), static_cast<int>(response.size()))
                   ? reply.control_response().request_id()
                   : uint64_t(0);
    };

    // 0: posted, then not waited for (the answer is 100 ms away, so it cannot be there yet).
    EXPECT_FALSE(client.sendRequest(controlRequest(1, "delay:100"), response, 0));
    EXPECT_EQ(log.texts().size(), 1);
    EXPECT_TRUE(log.texts().value(0).endsWith("Timeout waiting for response from Corvane"));
    EXPECT_EQ(response, QByteArray("kept"));
    const auto until = Clock::now() + std::chrono::milliseconds(kStartupMs);
    while (!view->block->responseReady && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(view->block->responseReady);
    // That late answer left the response event signalled. The next request wakes on it, finds
    // no reply (posting overwrote it) and waits on for its own, 200 ms away.
    log.clear();
    ASSERT_TRUE(client.sendRequest(controlRequest(2, "delay:200"), response, kStartupMs));
    EXPECT_EQ(answeredId(), 2u);
    EXPECT_TRUE(log.texts().isEmpty()) << log.texts().join('\n').toStdString();

    // Finite. The next request is posted at once, while the runner still works on this one:
    // the runner holds the late answer back instead of writing it over that request.
    log.clear();
    const auto start = Clock::now();
    EXPECT_FALSE(client.sendRequest(controlRequest(3, "delay:300"), response, 50));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(log.texts().size(), 1);
    EXPECT_TRUE(log.texts().value(0).endsWith("Timeout waiting for response from Corvane"));

    // No limit.
    log.clear();
    ASSERT_TRUE(client.sendRequest(controlRequest(4, "delay:100"), response, -1));
    EXPECT_EQ(answeredId(), 4u);
    EXPECT_TRUE(log.texts().isEmpty()) << log.texts().join('\n').toStdString();
}

TEST_F(WithRunner, ShutdownFlagLeavesThePostedRequestInPlace)
{
    start();
    view->block->shutdownFlag = true;  // the host alone writes it
    const QByteArray request = controlRequest(7, "plain");
    LogCapture log;
    QByteArray response;
    EXPECT_FALSE(client.sendRequest(request, response, kStartupMs));
    EXPECT_EQ(runner->readLine(kStartupMs), "shutdown");
    EXPECT_TRUE(log.texts().value(0).endsWith("Corvane process died during request"));
    EXPECT_TRUE(view->block->requestReady);
    ASSERT_EQ(view->block->messageSize, uint32_t(request.size()));
    EXPECT_EQ(std::memcmp(view->block->messageBuffer, request.constData(), request.size()), 0);
}

TEST_F(WithRunner, HeartbeatIsAliveAt14999MsAndNotAt15000)
{
    start("create-idle");
    struct Case
    {
        int64_t ageMs;
        bool alive;
    };
    for (const Case c : {Case{14999, true}, Case{15000, false}, Case{0, true}, Case{-1, false}}) {
        bool alive;
        int64_t before, after;
        do {  // retried until the clock did not tick in between, so the age is exact
            before = QDateTime::currentMSecsSinceEpoch();
            view->block->heartbeatMs = before - c.ageMs;
            alive = client.isServerAlive();
            after = QDateTime::currentMSecsSinceEpoch();
        } while (before != after);
        EXPECT_EQ(alive, c.alive) << c.ageMs;
    }
    view->block->heartbeatMs = 0;
    EXPECT_FALSE(client.isServerAlive());
}

TEST_F(WithRunner, RunnerKilledDuringARequestIsReportedWithin100Ms)
{
    start();
    Clock::time_point killedAt;
    std::thread killer([&] {
        // "taken": the runner holds the request and will never answer.
        if (runner->readLine(kStartupMs) == "taken") {
            killedAt = Clock::now();
            runner->kill(SIGKILL);
        }
    });
    LogCapture log;
    QByteArray response;
    EXPECT_FALSE(client.sendRequest(controlRequest(1, "hang"), response, -1));
    const auto returnedAt = Clock::now();
    killer.join();
    EXPECT_TRUE(log.texts().value(0).endsWith("Corvane process died during request"));
    EXPECT_LT(returnedAt - killedAt, std::chrono::milliseconds(100));
}

TEST_F(WithRunner, RunnerThatKillsItselfAfterTakingIsReportedDead)
{
    start();
    LogCapture log;
    QByteArray response;
    EXPECT_FALSE(client.sendRequest(controlRequest(1, "die"), response, kStartupMs));
    EXPECT_EQ(log.texts().size(), 1);
    EXPECT_TRUE(log.texts().value(0).endsWith("Corvane process died during request"));
}

TEST_F(WithRunner, ALiveSessionCannotBeTakenOver)
{
    start();
    CorvaneIPCServer intruder;
    LogCapture log;
    EXPECT_FALSE(intruder.create(QString::fromStdString(id)));
    EXPECT_FALSE(intruder.isCreated());
    EXPECT_TRUE(log.texts().value(0).contains("Failed to create shared memory: File exists"));
    // The runner's channel is untouched and still answers.
    QByteArray response;
    EXPECT_TRUE(client.sendRequest(controlRequest(5, "plain"), response, kStartupMs));
    for (const std::string &name : objectNames(QString::fromStdString(id))) {
        EXPECT_TRUE(std::filesystem::exists("/dev/shm/" + name)) << name;
    }
}

TEST_F(WithRunner, EverySessionObjectIsOwnerOnly)
{
    start("create-idle");
    for (const std::string &name : objectNames(QString::fromStdString(id))) {
        struct stat st
        {
        };
        ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(WithRunner, StaleSegmentsOfAKilledRunnerAreReplaced)
{
    start("create-idle");
    QByteArray response;
    client.sendRequest(controlRequest(1, "plain"), response, 0);  // leaves the request event set
    client.disconnect();
    view.reset();
    runner->kill(SIGKILL);
    runner->wait(kStartupMs);
    // The names stay behind; not checked here, since any server starting meanwhile in another
    // test process sweeps such leftovers of this user too.
    CorvaneIPCServer sut;
    ASSERT_TRUE(sut.create(QString::fromStdString(id)));
    LogCapture log;
    QByteArray request;
    EXPECT_FALSE(sut.waitForRequest(request, 0));  // fresh block, fresh not signalled event
    EXPECT_TRUE(log.texts().isEmpty());
    sut.close();
    for (const std::string &name : objectNames(QString::fromStdString(id))) {
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + name)) << name;
    }
}

TEST_F(WithRunner, HostThatLeavesLastRemovesTheNames)
{
    start();
    QByteArray response;
    ASSERT_TRUE(client.sendRequest(controlRequest(1, "plain", corvane::CONTROL_SHUTDOWN), response,
                                   kStartupMs));
    EXPECT_EQ(runner->readLine(kStartupMs), "shutdown");
    EXPECT_EQ(runner->wait(kStartupMs), 0);
    view.reset();
    for (const std::string &name : objectNames(QString::fromStdString(id))) {
        EXPECT_TRUE(std::filesystem::exists("/dev/shm/" + name)) << name;  // the host holds them
    }
    client.disconnect();
    for (const std::string &name : objectNames(QString::fromStdString(id))) {
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + name)) << name;
    }
}

// A runner told to end closes its channel, and a second termination signal then ends it at
// once. That signal used to leave the names the channel had already taken off the unlink list
// and not yet removed. Held where its first name is about to go, the runner stand-in leaves
// none of the session's names.
TEST(SecondSignalWhileClosing, LeavesNoNameOfTheSession)
{
    const std::string id = uniqueSessionId("closing");
    PeerProcess runner(kPeer, {"close-on-signal", id});
    ASSERT_EQ(runner.readLine(kStartupMs), "ready");
    ASSERT_EQ(shmEntriesLike(id).size(), 4u);
    runner.kill(SIGTERM);
    ASSERT_EQ(runner.readLine(kStartupMs), "closing");
    runner.kill(SIGTERM);
    const int status = runner.wait(kStartupMs);
    const std::set<std::string> left = shmEntriesLike(id);
    for (const std::string &name : objectNames(QString::fromStdString(id))) {
        platform::SharedMemorySegment::removeIfUnused(name);
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(left, std::set<std::string>{});
}

TEST(HostKilled, WhileHoldingTheMutexDoesNotHangTheRunner)
{
    const std::string id = uniqueSessionId("mutex");
    CorvaneIPCServer sut;
    ASSERT_TRUE(sut.create(QString::fromStdString(id)));
    {
        CorvaneIPCClient poster;  // a request is waiting, so the runner must take the mutex
        ASSERT_TRUE(poster.connect(QString::fromStdString(id), nullptr));
        QByteArray ignored;
        poster.sendRequest("request", ignored, 0);
    }
    PeerProcess host(kPeer, {"hold-mutex", id});
    ASSERT_EQ(host.readLine(kStartupMs), "locked");
    host.kill(SIGKILL);
    host.wait(kStartupMs);

    LogCapture log;
    QByteArray request;
    const auto start = Clock::now();
    EXPECT_FALSE(sut.waitForRequest(request, 0));
    EXPECT_FALSE(sut.sendResponse("answer"));
    // Bounded by kControlBlockLockLimitMs per call; the limit here only guards against a hang.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kStartupMs));
    EXPECT_FALSE(sut.isShutdownRequested());
    sut.updateHeartbeat();
    ASSERT_EQ(log.texts().size(), 2);
    EXPECT_TRUE(log.texts()[0].contains("IPC error waiting for request: timed out"));
    EXPECT_TRUE(log.texts()[1].contains("IPC error sending response: timed out"));

    // The dead host holds nothing: the session can be made again, with a free mutex.
    ASSERT_TRUE(sut.create(QString::fromStdString(id)));
    log.clear();
    EXPECT_FALSE(sut.waitForRequest(request, 0));
    EXPECT_TRUE(sut.sendResponse("answer"));
    EXPECT_TRUE(log.texts().isEmpty());
}

TEST(HostAttached, KeepsARunnersClosedSessionFromBeingRecreated)
{
    const std::string id = uniqueSessionId("held");
    CorvaneIPCServer sut;
    ASSERT_TRUE(sut.create(QString::fromStdString(id)));
    PeerProcess host(kPeer, {"hold-client", id});
    ASSERT_EQ(host.readLine(kStartupMs), "connected");
    sut.close();
    LogCapture log;
    EXPECT_FALSE(sut.create(QString::fromStdString(id)));
    EXPECT_TRUE(log.texts().value(0).contains("Failed to create shared memory:"));
    host.kill(SIGKILL);
    host.wait(kStartupMs);
    EXPECT_TRUE(sut.create(QString::fromStdString(id)));
}

class RefusedIdentifier : public ::testing::TestWithParam<std::string>
{
};

TEST_P(RefusedIdentifier, FailsCleanlyAndTouchesNothingOutsideItsNames)
{
    const auto before = shmEntriesLike(GetParam());
    // Where a name with "../x" or "a/b" would land if it were taken as a path.
    const std::string tail = GetParam().find('/') == std::string::npos
                                 ? std::string("x")
                                 : GetParam().substr(GetParam().rfind('/') + 1);
    std::error_code ignored;
    const bool tailExisted = std::filesystem::exists("/dev/" + tail, ignored);
    CorvaneIPCServer sut;
    LogCapture log;
    EXPECT_FALSE(sut.create(QString::fromStdString(GetParam())));
    EXPECT_FALSE(sut.isCreated());
    EXPECT_TRUE(log.texts().value(0).contains("Failed to create shared memory:"));
    EXPECT_EQ(shmEntriesLike(GetParam()), before);
    EXPECT_EQ(std::filesystem::exists("/dev/" + tail, ignored), tailExisted);
    CorvaneIPCClient client;
    EXPECT_FALSE(client.connect(QString::fromStdString(GetParam()), nullptr));
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedIdentifier,
                         ::testing::Values(std::string("../x"), std::string("a/b"),
                                           std::string(300, 'L')));

class UsableIdentifier : public ::testing::TestWithParam<std::string>
{
};

TEST_P(UsableIdentifier, WorksBetweenTwoProcesses)
{
    const std::string id = GetParam();
    PeerProcess runner(kPeer, {"serve", id});
    ASSERT_EQ(runner.readLine(kStartupMs), "ready");
    CorvaneIPCClient client;
    ASSERT_TRUE(client.connect(QString::fromUtf8(id.c_str()), nullptr));
    QByteArray response;
    EXPECT_TRUE(client.sendRequest(controlRequest(3, "plain", corvane::CONTROL_SHUTDOWN), response,
                                   kStartupMs));
    EXPECT_EQ(runner.readLine(kStartupMs), "shutdown");
    EXPECT_EQ(runner.wait(kStartupMs), 0);
    client.disconnect();
    for (const std::string &name : objectNames(QString::fromUtf8(id.c_str()))) {
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + name)) << name;
    }
}

// Unique per test process except the empty identifier, which only this one test case uses.
INSTANTIATE_TEST_SUITE_P(
    Table, UsableIdentifier,
    ::testing::Values(std::string(""), uniqueSessionId("\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xB5")));

}  // namespace
