// A host that gives up on a long request and goes on: the real runner with the representative
// models, whose vocoder run on a long input keeps the runner busy well past the host's time-out.
// Every later request is answered with its own reply; the abandoned one's reply is never taken
// for another's.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "E2ESupport.h"
#include "Foundation/Platform/SharedMemorySegment.h"

using corvanehost::HostSession;
using corvanehost::Reply;
using Clock = std::chrono::steady_clock;

namespace {

// Generous for anything that takes milliseconds to seconds, so that only a hang reaches it.
constexpr int kPatienceMs = 60000;
// Mel frames of the abandoned request: a run of several hundred milliseconds here (longer in a
// sanitizer build), against the microseconds the host takes to post its next request.
constexpr qint64 kLongFrames = 1024;
// Mel frames of the requests that are waited for.
constexpr qint64 kShortFrames = 8;

QByteArray heartbeat(quint64 requestId)
{
    corvane::CorvaneMessage message;
    message.mutable_control_request()->set_request_id(requestId);
    message.mutable_control_request()->set_command(corvane::CONTROL_HEARTBEAT);
    const std::string bytes = message.SerializeAsString();
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// Waits up to kPatienceMs for `condition`.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto until = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!condition()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An initialised runner with the representative models, and a view of its control block as the
// host's other code would have it.
class BusyRunner : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sandbox.isValid());
        ASSERT_TRUE(sandbox.addRepresentativeModels());
        session = sandbox.launch(kPatienceMs);
        ASSERT_NE(session, nullptr);
        segment = platform::SharedMemorySegment::open(
            corvane::controlSegmentName(session->runner().sessionId()));
        block = segment->memory().find<corvane::ControlBlock>("ControlBlock").first;
        ASSERT_NE(block, nullptr);
        ASSERT_TRUE(session->control(corvane::CONTROL_INIT).success);
    }

    void TearDown() override
    {
        block = nullptr;
        segment.reset();
        if (session) {
            int exitCode = -1;
            EXPECT_TRUE(session->shutdown(kPatienceMs, &exitCode));
            EXPECT_EQ(exitCode, 0);
        }
    }

    // Posts a long vocoder request and gives up on it at once; returns once the runner has
    // taken it and is running it. Its request id.
    quint64 abandonALongRequest()
    {
        const quint64 id = session->nextRequestId();
        session->setRequestTimeoutMs(0);
        const Reply abandoned = e2e::representativeVocoder(*session, kLongFrames);
        session->setRequestTimeoutMs(kPatienceMs);
        EXPECT_FALSE(abandoned.delivered);
        EXPECT_TRUE(eventually([this] { return !block->requestReady.load(); }))
            << "the runner did not take the request";
        return id;
    }

    e2e::RunnerSandbox sandbox;
    std::unique_ptr<HostSession> session;
    std::unique_ptr<platform::SharedMemorySegment> segment;
    corvane::ControlBlock *block = nullptr;
};

// The host posts B while the runner is still busy with the timed-out A. B's reply is B's: its
// own id and its own output (as a run of B alone gives it), never A's longer one; the runner
// says it dropped A's reply and never mistakes a reply of its own for a request.
TEST_F(BusyRunner, ARequestPostedDuringAnAbandonedRunGetsItsOwnReply)
{
    const Reply alone = e2e::representativeVocoder(*session, kShortFrames);
    ASSERT_TRUE(alone.success) << alone.error.toStdString();
    ASSERT_EQ(alone.output.size(), kShortFrames * 256);

    const quint64 abandoned = abandonALongRequest();
    const quint64 waiting = session->nextRequestId();
    const Reply reply = e2e::representativeVocoder(*session, kShortFrames);
    ASSERT_TRUE(reply.delivered) << reply.transportError.toStdString();
    EXPECT_TRUE(reply.success) << reply.error.toStdString();
    EXPECT_EQ(reply.message.inference_response().request_id(), waiting);
    EXPECT_EQ(reply.outputShape, alone.outputShape);
    EXPECT_EQ(reply.output, alone.output);
    EXPECT_EQ(e2e::linesContaining(
                  reply,
                  QStringLiteral("] Late reply dropped, a newer request is waiting; request id: %1")
                      .arg(abandoned))
                  .size(),
              1);

    const Reply next = session->control(corvane::CONTROL_HEARTBEAT);
    ASSERT_TRUE(next.delivered) << next.transportError.toStdString();
    for (const Reply *r : {&reply, &next}) {
        EXPECT_EQ(e2e::linesContaining(*r, QStringLiteral("Unknown message type")), QStringList());
        EXPECT_EQ(e2e::linesContaining(*r, QStringLiteral("Failed to parse")), QStringList());
    }
}

// When the next request goes out: while the abandoned run still goes on (its reply is then held
// back), or once its reply has landed (which leaves the response event signalled).
enum class NextPost
{
    DuringTheRun,
    AfterTheLateReply
};

class AfterATimeout : public BusyRunner, public ::testing::WithParamInterface<NextPost>
{
};

// The channel's client itself, after one timed-out request: six requests spaced past the runner's
// 10 ms tick, then six back to back, each answered with its own id. (A request with time left
// to wait is never failed by the earlier request's late reply.)
TEST_P(AfterATimeout, EveryLaterRequestOfTheClientGetsItsOwnReply)
{
    const quint64 abandoned = abandonALongRequest();
    if (GetParam() == NextPost::AfterTheLateReply) {
        ASSERT_TRUE(eventually([this] { return block->responseReady.load(); }))
            << "the abandoned request was never answered";
    }
    corvane::CorvaneIPCClient &client = session->client();
    QStringList lines;
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        if (i > 0 && i < 6) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        const quint64 id = 1000 + i;
        QByteArray bytes;
        ASSERT_TRUE(client.sendRequest(heartbeat(id), bytes, kPatienceMs));
        corvane::CorvaneMessage reply;
        ASSERT_TRUE(reply.ParseFromArray(bytes.constData(), int(bytes.size())));
        ASSERT_TRUE(reply.has_control_response());
        EXPECT_EQ(reply.control_response().request_id(), id);
        EXPECT_TRUE(reply.control_response().success());
        for (const corvane::RunnerAsyncMessage &m : reply.control_response().async_messages()) {
            lines.append(QString::fromStdString(m.log().message()));
        }
    }
    EXPECT_EQ(lines.filter(QStringLiteral("Unknown message type")), QStringList());
    // The reply was held back only when a request was waiting for the channel.
    EXPECT_EQ(lines.filter(QStringLiteral("Late reply dropped")).size(),
              GetParam() == NextPost::DuringTheRun ? 1 : 0)
        << lines.join('\n').toStdString();
    if (GetParam() == NextPost::DuringTheRun) {
        EXPECT_TRUE(lines.filter(QStringLiteral("Late reply dropped"))
                        .value(0)
                        .endsWith(QStringLiteral("request id: %1").arg(abandoned)));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AfterATimeout,
                         ::testing::Values(NextPost::DuringTheRun, NextPost::AfterTheLateReply),
                         [](const ::testing::TestParamInfo<NextPost> &info) {
                             return info.param == NextPost::DuringTheRun
                                        ? std::string("DuringTheRun")
                                        : std::string("AfterTheLateReply");
                         });

}  // namespace
