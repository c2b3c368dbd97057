// How the real runner ends when told to by signals while it works, and when nobody reads its
// standard error stream.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "E2ESupport.h"
#include "Foundation/Platform/ScopedFd.h"
#include "Foundation/Platform/SharedMemorySegment.h"
#include "Foundation/Platform/ShmName.h"
#include "RunnerTestSupport.h"

using runnertest::Host;
using runnertest::joined;
using runnertest::kPatienceMs;
using runnertest::RunnerProcess;
using runnertest::uniqueSessionId;
using Clock = std::chrono::steady_clock;

namespace {

// The runner inherits this process's disposition of the signals for the scope: the default,
// as a host that does not ignore them passes on (a shell's background job ignores SIGINT, and
// the runner would keep that on purpose).
class DefaultDispositions
{
public:
    DefaultDispositions()
    {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        for (int i = 0; i < kCount; ++i) {
            ::sigaction(kSignals[i], &action, &m_previous[i]);
        }
    }
    ~DefaultDispositions()
    {
        for (int i = 0; i < kCount; ++i) {
            ::sigaction(kSignals[i], &m_previous[i], nullptr);
        }
    }
    DefaultDispositions(const DefaultDispositions &) = delete;
    DefaultDispositions &operator=(const DefaultDispositions &) = delete;

private:
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
    static constexpr int kCount = 3;
    struct sigaction m_previous[kCount] = {};
};

// ---- Signals during a long request ---------------------------------------------------------

// A vocoder request of `frames` mel frames (256 samples each) for the representative vocoder,
// its tensors written to the pool. Inputs by position: mel, pulse, noise, in.
corvane::CorvaneMessage longVocoderRequest(corvane::CorvaneIPCClient &client, qint64 frames)
{
    const qint64 samples = frames * 256;
    corvane::CorvaneMessage message;
    message.mutable_inference_request()->set_request_id(40);
    message.mutable_inference_request()->set_method(corvane::INFERENCE_VOCODER);
    const auto add = [&](const QList<float> &values, std::initializer_list<qint64> shape) {
        const quint64 bytes = quint64(values.size()) * sizeof(float);
        const corvane::TensorAllocation at = client.allocateRequestTensor(bytes);
        client.writeRequestTensor(at, values.constData(), quint64(values.size()));
        auto *tensor = message.mutable_inference_request()->add_inputs()->mutable_tensor();
        tensor->set_offset(at.offset);
        tensor->set_byte_size(bytes);
        for (qint64 extent : shape) {
            tensor->add_shape(extent);
        }
    };
    QList<float> mel(80 * frames);
    for (qsizetype i = 0; i < mel.size(); ++i) {
        mel[i] = float(i % 101) / 101.0f - 0.5f;
    }
    add(mel, {1, 80, frames});
    const QList<float> zeros(samples, 0.0f);
    for (int i = 0; i < 3; ++i) {
        add(zeros, {1, 1, samples});
    }
    return message;
}

// Whether the runner has taken the request waiting in the session's message buffer.
bool waitUntilTaken(const QString &sessionId)
{
    const runnertest::ControlBlockView block(sessionId);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (block.isValid() && block->requestReady.load()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return block.isValid();
}

// Requests that take the representative vocoder seconds, far beyond the bounds below: 10000
// frames, or a fifth of them where a sanitizer slows the run down about tenfold.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kLongRequestFrames = 2000;
#else
constexpr qint64 kLongRequestFrames = 10000;
#endif

// A runner busy with a long vocoder request that a host thread waits for.
class RunnerInALongRequest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sandbox.isValid());
        ASSERT_TRUE(sandbox.addRepresentativeModels());
        sessionId = uniqueSessionId();
        QString error;
        RunnerProcess::Options options;
        options.captureStandardError = true;
        runner = RunnerProcess::startWithArguments(
            sandbox.runner(), {QStringLiteral("--session-id"), sessionId}, options, &error);
        ASSERT_TRUE(runner) << error.toStdString();
        ASSERT_TRUE(host.connect(sessionId, *runner));
        const auto init = host.control(1, corvane::CONTROL_INIT);
        ASSERT_TRUE(init && init->success()) << joined(runner->standardErrorLines());
        corvane::CorvaneMessage precision =
            runnertest::controlMessage(2, corvane::CONTROL_ENSURE_VOCODER);
        precision.mutable_control_request()->set_vocoder_precision("fp32");
        const auto ensured = host.request(precision);
        ASSERT_TRUE(ensured && ensured->control_response().success());

        const corvane::CorvaneMessage request =
            longVocoderRequest(host.client(), kLongRequestFrames);
        requester = std::thread([this, request] {
            reply = host.request(request, 10 * kPatienceMs);
            replied = true;
        });
        ASSERT_TRUE(waitUntilTaken(sessionId));
        // Well inside the run, as a user who changes their mind.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(runner->isRunning());
    }

    void TearDown() override
    {
        if (requester.joinable()) {
            // Ends with the reply or with the runner's end.
            if (runner && runner->isRunning()) {
                runner->sendSignal(SIGKILL);
            }
            requester.join();
        }
    }

    const DefaultDispositions asAHostPassesThemOn;
    // A copy of the runner beside the representative models, whose vocoder takes seconds for a
    // long request.
    e2e::RunnerSandbox sandbox;
    QString sessionId;
    std::unique_ptr<RunnerProcess> runner;
    Host host;
    std::thread requester;
    std::optional<corvane::CorvaneMessage> reply;
    std::atomic<bool> replied{false};
};

struct SignalPair
{
    int first;
    int second;
};

class RunnerSecondSignal : public RunnerInALongRequest,
                           public ::testing::WithParamInterface<SignalPair>
{
};

// The second signal used to be swallowed: the runner ended only when the request was done,
// seconds later.
TEST_P(RunnerSecondSignal, EndsTheRunnerAtOnceByItselfWithTheSessionsNamesRemoved)
{
    const auto [first, second] = GetParam();
    runner->sendSignal(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(runner->isRunning()) << "the first signal did not wait for the request";

    const auto sent = Clock::now();
    runner->sendSignal(second);
    const std::optional<int> code = runner->waitForExit();
    const auto took = Clock::now() - sent;
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128 + second);  // as a signal the runner does not defer ends it
    // The user's bound, generous against the seconds the request still had to run.
    EXPECT_LT(took, std::chrono::milliseconds(500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Gone although the host still holds the objects: nothing else would remove them now.
    EXPECT_EQ(runnertest::sessionNamesPresent(sessionId), QStringList{});
    requester.join();
    EXPECT_FALSE(reply);
}

INSTANTIATE_TEST_SUITE_P(Pairs, RunnerSecondSignal,
                         ::testing::Values(SignalPair{SIGTERM, SIGTERM},
                                           SignalPair{SIGTERM, SIGINT}, SignalPair{SIGINT, SIGINT}),
                         [](const ::testing::TestParamInfo<SignalPair> &info) {
                             return std::string(sigabbrev_np(info.param.first)) + "Then" +
                                    sigabbrev_np(info.param.second);
                         });

TEST_F(RunnerInALongRequest, OneSignalLetsTheRequestFinishThenEndsTheRunnerWithItsNamesRemoved)
{
    runner->sendSignal(SIGTERM);
    requester.join();
    ASSERT_TRUE(reply && reply->has_inference_response()) << joined(runner->standardErrorLines());
    EXPECT_TRUE(reply->inference_response().success())
        << reply->inference_response().error_message();
    EXPECT_EQ(reply->inference_response().output().byte_size(),
              quint64(kLongRequestFrames) * 256 * sizeof(float));
    host.client().disconnect();  // the host lets go of the session, as when the runner ends
    EXPECT_EQ(runner->waitForExit(), 128 + SIGTERM);
    EXPECT_EQ(runnertest::sessionNamesPresent(sessionId), QStringList{});
    const QStringList err = runner->standardErrorLines();
    ASSERT_FALSE(err.isEmpty());
    EXPECT_TRUE(err.last().endsWith(QStringLiteral("] Corvane ending on signal: %1").arg(SIGTERM)))
        << joined(err);
}

// ---- A second signal while the channel is being made -------------------------------------------

// The runner's start-up held with its control segment made and its pool not yet: a leftover of
// the session's pool that another runner's sweep is removing (it holds the object's lock) keeps
// the creation waiting, up to a second. The control segment's name used to reach the unlink list
// only once the whole channel stood, so a second signal in that time left it behind.
TEST(RunnerSecondSignalInStartUp, LeavesNoNameItMade)
{
    const DefaultDispositions asAHostPassesThemOn;
    const QString sessionId = uniqueSessionId();
    const std::string pool = platform::posixShmName(corvane::poolSegmentName(sessionId));
    // Whatever happens below, nothing of the session stays.
    struct Cleared
    {
        const QString &sessionId;
        ~Cleared()
        {
            ::shm_unlink(platform::posixShmName(corvane::poolSegmentName(sessionId)).c_str());
            platform::SharedMemorySegment::removeIfUnused(corvane::controlSegmentName(sessionId));
        }
    } cleared{sessionId};
    const platform::ScopedFd leftover(
        ::shm_open(pool.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(leftover.isValid());
    ASSERT_EQ(::flock(leftover.get(), LOCK_EX), 0);

    auto runner = runnertest::startRunner({QStringLiteral("--session-id"), sessionId});
    ASSERT_TRUE(runner);
    const std::string control =
        "/dev/shm" + platform::posixShmName(corvane::controlSegmentName(sessionId));
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (::access(control.c_str(), F_OK) != 0 && runner->isRunning() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(::access(control.c_str(), F_OK), 0) << joined(runner->standardErrorLines());
    for (int i = 0; i < 2; ++i) {
        runner->sendSignal(SIGTERM);
        ASSERT_TRUE(runnertest::waitUntilSignalTaken(runner->pid(), SIGTERM));
    }
    const std::optional<int> code = runner->waitForExit();
    ::shm_unlink(pool.c_str());
    const QStringList left = runnertest::sessionNamesPresent(sessionId);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128 + SIGTERM) << joined(runner->standardErrorLines());
    EXPECT_EQ(left, QStringList{});
}

// ---- A host that never reads the runner's standard error stream -------------------------------

// Fills the pipe whose write end is `fd` until it takes no more, through a non-blocking
// description of its own; the number of bytes it took.
size_t fillPipe(int fd)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(link.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) {
        return 0;
    }
    const std::string chunk(4096, 'f');
    size_t filled = 0;
    ssize_t n;
    while ((n = ::write(own, chunk.data(), chunk.size())) > 0) {
        filled += static_cast<size_t>(n);
    }
    ::close(own);
    return filled;
}

std::string drainPipe(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        all.append(buffer, static_cast<size_t>(n));
    }
    return all;
}

struct Ending
{
    const char *name;
    int signal;  // sent from outside; 0: CONTROL_SHUTDOWN
    int exitCode;
};

class RunnerWithAnUnreadErrorStream : public ::testing::TestWithParam<Ending>
{
};

// The lines held back for the host, and a crash's report line, used to be written with a blocking
// write before the names went: a full pipe kept the runner, and its four names, there until
// someone read it.
TEST_P(RunnerWithAnUnreadErrorStream, EndsAllTheSameWithItsNamesRemoved)
{
    const Ending &ending = GetParam();
    const DefaultDispositions asAHostPassesThemOn;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const size_t filled = fillPipe(ends[1]);
    ASSERT_GT(filled, 0u);
    RunnerProcess::Options options;
    options.standardErrorFd = ends[1];
    const QString sessionId = uniqueSessionId();
    QString error;
    auto runner = RunnerProcess::startWithArguments(runnertest::binaryPath("Corvane"),
                                                    {QStringLiteral("--session-id"), sessionId},
                                                    options, &error);
    ::close(ends[1]);
    ASSERT_TRUE(runner) << error.toStdString();
    {
        Host host;
        ASSERT_TRUE(host.connect(sessionId, *runner));
        ASSERT_TRUE(host.control(1, corvane::CONTROL_HEARTBEAT));
        if (ending.signal != 0) {
            host.client().disconnect();
            runner->sendSignal(ending.signal);
        } else {
            const auto bye = host.control(2, corvane::CONTROL_SHUTDOWN);
            ASSERT_TRUE(bye && bye->success());
        }
    }

    const std::optional<int> code = runner->waitForExit();
    ASSERT_TRUE(code) << "still running with a full standard error stream";
    EXPECT_EQ(*code, ending.exitCode);
    EXPECT_EQ(runnertest::sessionNamesPresent(sessionId), QStringList{});
    // The lines found no room and were dropped whole: the pipe holds what filled it, no more.
    const std::string held = drainPipe(ends[0]);
    ::close(ends[0]);
    EXPECT_EQ(held.size(), filled);
    EXPECT_EQ(held.find_first_not_of('f'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Endings, RunnerWithAnUnreadErrorStream,
                         ::testing::Values(Ending{"Shutdown", 0, 0},
                                           Ending{"Sigterm", SIGTERM, 128 + SIGTERM},
                                           Ending{"Crash", SIGSEGV, 3}),
                         [](const ::testing::TestParamInfo<Ending> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
