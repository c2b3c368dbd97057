// The real runner against what /dev/shm may hold or lack: another user's objects at its names,
// the leftovers of killed sessions, and too little free space.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "RunnerTestSupport.h"
#include "ShmTestSupport.h"

using runnertest::Host;
using runnertest::RunnerProcess;
using runnertest::uniqueSessionId;
using testsupport::ForeignShmObject;

namespace {

bool exists(const std::string &osName)
{
    struct stat st
    {
    };
    return ::lstat(("/dev/shm" + osName).c_str(), &st) == 0;
}

std::string joined(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n')).toStdString();
}

// ---- Another user's objects at the session's names ----------------------------------------

struct SquatCase
{
    const char *name;
    std::vector<int> objects;  // indexes into corvane::sessionObjectOsNames
    mode_t mode;
    const char *line;  // the runner's failure line, up to the object's description
};

class RunnerOnSquattedNames : public ::testing::TestWithParam<SquatCase>
{
};

TEST_P(RunnerOnSquattedNames, RefusesToStartAndLeavesTheObjectsUntouched)
{
    if (const std::string reason = testsupport::rootOnlyReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const SquatCase &c = GetParam();
    const QString sessionId = uniqueSessionId();
    const std::vector<std::string> names = corvane::sessionObjectOsNames(sessionId);
    std::vector<std::unique_ptr<ForeignShmObject>> squats;
    for (int object : c.objects) {
        squats.push_back(std::make_unique<ForeignShmObject>(names[object], c.mode));
        ASSERT_TRUE(squats.back()->isValid());
    }

    auto runner = runnertest::startRunner({QStringLiteral("-s"), sessionId});
    ASSERT_TRUE(runner);
    EXPECT_EQ(runner->waitForExit(), 1);
    const QStringList err = runner->standardErrorLines();
    const QString why =
        QStringLiteral(
            "] %1 shared-memory object /dev/shm%2 belongs to another "
            "user (uid 65534, mode 0%3)")
            .arg(QLatin1String(c.line), QString::fromStdString(names[c.objects.front()]))
            .arg(c.mode, 0, 8);
    EXPECT_EQ(err.filter(why).size(), 1) << why.toStdString() << "\n" << joined(err);
    EXPECT_EQ(
        err.filter(
               QStringLiteral("] Failed to create IPC server for session: \"%1\"").arg(sessionId))
            .size(),
        1)
        << joined(err);
    ASSERT_FALSE(err.isEmpty());
    EXPECT_TRUE(err.last().endsWith(QStringLiteral("] Failed to initialize Corvane service")))
        << joined(err);

    for (const auto &squat : squats) {
        EXPECT_TRUE(squat->untouched());
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (std::find(c.objects.begin(), c.objects.end(), int(i)) == c.objects.end()) {
            EXPECT_FALSE(exists(names[i])) << names[i];  // what the runner made, it removed
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunnerOnSquattedNames,
    ::testing::Values(
        SquatCase{"BothEventsOpenToAll", {2, 3}, 0666, "Failed to create IPC events, error: 13"},
        SquatCase{
            "BothEventsReadableByAll", {2, 3}, 0644, "Failed to create IPC events, error: 13"},
        SquatCase{"ControlSegmentOpenToAll", {0}, 0666, "Failed to create shared memory:"},
        SquatCase{"PoolSegmentOwnerOnly", {1}, 0600, "Failed to create shared memory:"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Leftovers of sessions that could not clean up -----------------------------------------

TEST(RunnerStartupSweep, RemovesAKilledSessionsNamesAndKeepsLiveAndOtherUsersOnes)
{
    // A session whose runner was killed (SIGKILL cannot be caught) after its host had gone.
    const QString killedId = uniqueSessionId();
    auto killed = runnertest::startRunner({QStringLiteral("-s"), killedId});
    ASSERT_TRUE(killed);
    {
        Host host;
        ASSERT_TRUE(host.connect(killedId, *killed));
        ASSERT_TRUE(host.control(1, corvane::CONTROL_HEARTBEAT));
    }
    killed->sendSignal(SIGKILL);
    ASSERT_EQ(killed->waitForExit(), 128 + SIGKILL);

    // A live session, its host attached.
    const QString liveId = uniqueSessionId();
    auto live = runnertest::startRunner({QStringLiteral("-s"), liveId});
    ASSERT_TRUE(live);
    Host liveHost;
    ASSERT_TRUE(liveHost.connect(liveId, *live));

    // Another user's object that looks like a session's.
    std::unique_ptr<ForeignShmObject> foreign;
    if (testsupport::rootOnlyReason().empty()) {
        foreign = std::make_unique<ForeignShmObject>(
            corvane::sessionObjectOsNames(uniqueSessionId())[1], 0600);
        ASSERT_TRUE(foreign->isValid());
    }

    // Any runner of this user, with a session of its own, clears the leftovers as it starts.
    const QString nextId = uniqueSessionId();
    auto next = runnertest::startRunner({QStringLiteral("-s"), nextId});
    ASSERT_TRUE(next);
    Host nextHost;
    ASSERT_TRUE(nextHost.connect(nextId, *next));

    for (const std::string &name : corvane::sessionObjectOsNames(killedId)) {
        EXPECT_FALSE(exists(name)) << name;
    }
    for (const std::string &name : corvane::sessionObjectOsNames(liveId)) {
        EXPECT_TRUE(exists(name)) << name;
    }
    const auto reply = liveHost.control(2, corvane::CONTROL_HEARTBEAT);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success());
    if (foreign) {
        EXPECT_TRUE(foreign->untouched());
    } else {
        std::cout << "[  SKIPPED ] another user's object: " << testsupport::rootOnlyReason()
                  << "\n";
    }
}

// ---- Too little free space in /dev/shm ------------------------------------------------------

// How big the private /dev/shm is: room for the channel (its 64 KiB control block backed in
// full, a few pages of the pool and the events) and some tensors.
constexpr std::size_t kShortShmBytes = 2 * 1024 * 1024;

corvane::CorvaneMessage pitchRequest(quint64 requestId, const corvane::TensorAllocation &input,
                                     qint64 elements)
{
    corvane::CorvaneMessage message;
    message.mutable_inference_request()->set_request_id(requestId);
    message.mutable_inference_request()->set_method(corvane::INFERENCE_MEL2PITCH);
    auto *tensor = message.mutable_inference_request()->add_inputs()->mutable_tensor();
    tensor->set_offset(input.offset);
    tensor->set_byte_size(input.size);
    tensor->add_shape(1);
    tensor->add_shape(elements);
    return message;
}

// The tiny pitch model computes 2 * mel + 0.5; true when the reply carries that for `mel`.
void expectPitchServed(Host &host, quint64 requestId)
{
    corvane::CorvaneIPCClient &client = host.client();
    const QList<float> mel{0.0f, 1.0f, -2.0f, 3.5f};
    const corvane::TensorAllocation at = client.allocateRequestTensor(16);
    ASSERT_TRUE(at.ok);
    client.writeRequestTensor(at, mel.constData(), mel.size());
    const auto reply = host.request(pitchRequest(requestId, at, 4));
    ASSERT_TRUE(reply && reply->has_inference_response());
    const corvane::InferenceResponse &f0 = reply->inference_response();
    ASSERT_TRUE(f0.success()) << f0.error_message();
    QList<float> values(4);
    client.readResponseTensor({f0.output().offset(), f0.output().byte_size(), true}, values.data(),
                              values.size());
    EXPECT_EQ(values, (QList<float>{0.5f, 2.5f, -3.5f, 7.5f}));
}

TEST(RunnerWithShortSharedMemory, AnOutputThatDoesNotFitIsAnsweredAsAnErrorAndTheRunnerServesOn)
{
    const std::string reason = testsupport::runWithPrivateShm(kShortShmBytes, [] {
        const QString sessionId = uniqueSessionId();
        auto runner = runnertest::startRunner({QStringLiteral("-s"), sessionId});
        ASSERT_TRUE(runner);
        Host host;
        ASSERT_TRUE(host.connect(sessionId, *runner));
        const auto init = host.control(1, corvane::CONTROL_INIT);
        ASSERT_TRUE(init && init->success());

        // An input that fits, whose output of the same size then does not.
        const qint64 elements = qint64(testsupport::freeShmBytes() * 2 / 3 / 4);
        corvane::CorvaneIPCClient &client = host.client();
        const corvane::TensorAllocation input = client.allocateRequestTensor(elements * 4);
        ASSERT_TRUE(input.ok);
        const QList<float> mel(elements, 1.0f);
        client.writeRequestTensor(input, mel.constData(), elements);
        const auto reply = host.request(pitchRequest(2, input, elements));
        ASSERT_TRUE(reply && reply->has_inference_response());
        EXPECT_EQ(reply->inference_response().request_id(), 2u);
        EXPECT_FALSE(reply->inference_response().success());
        EXPECT_EQ(reply->inference_response().error_message(), "Failed to allocate output tensor");
        QStringList lines;
        for (const runnertest::LogLine &line :
             runnertest::logLines(reply->inference_response().async_messages())) {
            lines.append(line.text);
        }
        EXPECT_EQ(lines
                      .filter(QStringLiteral("] Shared memory is full: cannot reserve %1 bytes "
                                             "for the response tensor: No space left on device")
                                  .arg(elements * 4))
                      .size(),
                  1)
            << joined(lines);

        EXPECT_TRUE(runner->isRunning());
        expectPitchServed(host, 3);
        const auto shutdown = host.control(4, corvane::CONTROL_SHUTDOWN);
        ASSERT_TRUE(shutdown && shutdown->success());
        EXPECT_EQ(runner->waitForExit(), 0);
    });
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
}

TEST(RunnerWithShortSharedMemory, ARequestTensorThatDoesNotFitIsRefusedToTheHostWhichGoesOn)
{
    const std::string reason = testsupport::runWithPrivateShm(kShortShmBytes, [] {
        const QString sessionId = uniqueSessionId();
        auto runner = runnertest::startRunner({QStringLiteral("-s"), sessionId});
        ASSERT_TRUE(runner);
        Host host;
        ASSERT_TRUE(host.connect(sessionId, *runner));
        corvane::CorvaneIPCClient &client = host.client();

        const uint64_t tooMuch = testsupport::freeShmBytes() + 65536;
        const corvane::TensorAllocation refused = client.allocateRequestTensor(tooMuch);
        EXPECT_FALSE(refused.ok);
        const QList<float> data(qsizetype(tooMuch / 4), 2.0f);
        client.writeRequestTensor(refused, data.constData(), data.size());  // writes nothing

        const auto init = host.control(1, corvane::CONTROL_INIT);
        ASSERT_TRUE(init && init->success());
        expectPitchServed(host, 2);
        EXPECT_TRUE(runner->isRunning());
    });
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
}

}  // namespace
