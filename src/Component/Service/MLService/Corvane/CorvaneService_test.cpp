// The service inside this test process, with a real channel and a host end on another thread.
// The backend is a recording stand-in put in through the service's backend source.

#include "Component/Service/MLService/Corvane/CorvaneService.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "Component/Service/MLService/Corvane/Adapters/AsyncMessageQueue.h"
#include "Component/Service/MLService/Corvane/Adapters/DravikAnalyticsRunner.h"
#include "Component/Service/MLService/Corvane/Adapters/DravikLoggerRunner.h"
#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Component/Service/MLService/TessalSynth/TessalInferenceBackend.h"
#include "Foundation/Platform/SharedMemorySegment.h"
#include "LogCapture.h"
#include "QtApplicationSuite.h"

namespace {

// The logger adapter that routeToLogger fills and appendPendingAsyncMessages drains. It sits at
// namespace scope, so it outlives every service and both threads of a test, which is why SetUp
// empties it before each test.
DravikLoggerRunner s_logger;
// The analytics adapter. Nothing in these tests queues into it, but the drain still takes from it
// after the logger's queue.
DravikAnalyticsRunner s_analytics;

}  // namespace

// The process's drain, over this test's own adapters.
void appendPendingAsyncMessages(QList<corvane::RunnerAsyncMessage> &messages)
{
    // The logger queue comes first, then analytics, in the order the header promises; each call
    // empties its adapter's queue.
    s_logger.takePendingMessages(messages);
    s_analytics.takePendingMessages(messages);
}

namespace {

// How long the host waits for each reply; waitUntil in the late-reply test uses the same bound.
constexpr int kReplyPatienceMs = 10000;

// The runner's lines go to the test's logger adapter. The host end's own lines stay out: in a
// real session the host is another process.
void routeToLogger(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // The message handler is process-wide, so lines the client logs on the host thread would
    // otherwise be queued with the runner's and appear in replies, upsetting the exact line counts
    // the tests check.
    if (message.contains(QStringLiteral("corvane::CorvaneIPCClient::"))) {
        return;
    }
    // Critical maps to LOG_ERROR, Warning to LOG_WARNING and Debug to LOG_DEBUG; Info and any
    // other type, QtFatalMsg included, fall through to LOG_INFO.
    const corvane::LogLevel level = type == QtCriticalMsg  ? corvane::LOG_ERROR
                                    : type == QtWarningMsg ? corvane::LOG_WARNING
                                    : type == QtDebugMsg   ? corvane::LOG_DEBUG
                                                           : corvane::LOG_INFO;
    // The log context is not used: file and function go in empty and the line as 0, so only level
    // and text reach the queue. Lines logged with qInfo on the host thread land here too, which
    // several tests use to queue lines mid-script.
    s_logger.enqueueLog(level, "", "", 0, message);
}

// Records what the service asks of the backend; returns what the test sets.
class RecordingBackend : public TessalInferenceBackend
{
public:
    // Each run override records its method name and inputs, then returns `result` or throws
    // runError through record.
    TensorData runDCAEInference(const TensorData &codes) override
    {
        return record(QStringLiteral("dcae"), {codes});
    }
    TensorData runMel2PitchInference(const TensorData &mel) override
    {
        return record(QStringLiteral("mel2pitch"), {mel});
    }
    TensorData runVocoderInference(const TensorData &mel, const TensorData &pulse,
                                   const TensorData &noise, const TensorData &in) override
    {
        // The four vocoder inputs are recorded in parameter order, so positions in lastInputs
        // match the positions of the request's inputs.
        return record(QStringLiteral("vocoder"), {mel, pulse, noise, in});
    }
    // Every call is counted, even a failing one. A non-empty ensureError makes each call throw,
    // which drives the failed-initialisation path and its retry on the next request.
    void ensureSessions() override
    {
        ++ensureCalls;
        if (!ensureError.empty()) {
            throw std::runtime_error(ensureError);
        }
    }
    // Only counts. Two tests compare this count to show how often the service releases, including
    // at loop end.
    void releaseSessions() override { ++releaseCalls; }
    // Every precision asked for is recorded; only "fp16" and "fp32" report success, so "int8"
    // yields the failure reply.
    bool ensureVocoderSession(const QString &precision) override
    {
        precisions.append(precision);
        return precision == QStringLiteral("fp16") || precision == QStringLiteral("fp32");
    }

    // Returned by every successful run. Tests set its data and shape before serve, and its shape
    // and byte count become the reply's output reference.
    TensorData result;
    // When non-empty, each run throws with this text after recording its inputs, and the reply
    // carries the text as its error.
    std::string runError;
    // When non-empty, ensureSessions throws with this text; the service is expected to log it
    // after "Failed to initialize backend: ".
    std::string ensureError;
    int ensureCalls = 0;
    int releaseCalls = 0;
    QStringList precisions;
    // Stays empty until a run happens, so a test can show the backend was never reached by
    // comparing it with "".
    QString lastMethod;
    QList<TensorData> lastInputs;
    std::function<void()> duringRun;  // called inside every run, on the service's thread

private:
    // Method and inputs are stored before duringRun and before the throw, so a test still sees
    // what reached the backend when the run fails or blocks.
    TensorData record(const QString &method, const QList<TensorData> &inputs)
    {
        lastMethod = method;
        lastInputs = inputs;
        if (duringRun) {
            duringRun();
        }
        if (!runError.empty()) {
            throw std::runtime_error(runError);
        }
        return result;
    }
};

// A plain global because BackendSource is a function pointer: only a lambda without captures
// converts to it, so the lambda in SetUp reaches the fixture's backend through this pointer.
RecordingBackend *s_backend = nullptr;

QString uniqueSessionId()
{
    // Process id plus a per-process counter, e.g. "service-test-4242-0" then
    // "service-test-4242-1". Each serve therefore opens a fresh channel, and test processes
    // running side by side never share one.
    static std::atomic<int> counter{0};
    return QStringLiteral("service-test-%1-%2").arg(getpid()).arg(counter.fetch_add(1));
}

QByteArray serialized(const corvane::CorvaneMessage &message)
{
    // The result of SerializeToString is not checked; the bytes are copied into a QByteArray for
    // the client.
    std::string bytes;
    message.SerializeToString(&bytes);
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The host's side, on its own thread.
class TestHost
{
public:
    // Holds the client by reference. The client lives on the host thread's stack in serve, so a
    // TestHost must not outlive it.
    TestHost(corvane::CorvaneIPCClient &client, const QString &sessionId)
        : m_client(client), m_sessionId(sessionId)
    {
    }

    // Returns nothing when sendRequest fails, including under the short or zero timeouts some
    // tests pass to give up early, or when the reply does not parse. replyBytes receives the raw
    // reply size before parsing, which the tests compare with the 61440-byte buffer.
    std::optional<corvane::CorvaneMessage> request(const corvane::CorvaneMessage &message,
                                                   int timeoutMs = kReplyPatienceMs,
                                                   qsizetype *replyBytes = nullptr)
    {
        QByteArray reply;
        if (!m_client.sendRequest(serialized(message), reply, timeoutMs)) {
            return std::nullopt;
        }
        if (replyBytes) {
            *replyBytes = reply.size();
        }
        corvane::CorvaneMessage decoded;
        if (!decoded.ParseFromArray(reply.constData(), static_cast<int>(reply.size()))) {
            return std::nullopt;
        }
        return decoded;
    }

    // The command is cast from int, so callers pass ControlCommand enumerators as plain ints, and
    // the precision field is set even when empty. When no control reply comes, a failure is
    // recorded and a default response is returned, so callers read success as false and find no
    // messages.
    corvane::ControlResponse control(quint64 id, int command, const std::string &precision = {},
                                     qsizetype *replyBytes = nullptr)
    {
        corvane::CorvaneMessage message;
        message.mutable_control_request()->set_request_id(id);
        message.mutable_control_request()->set_command(
            static_cast<corvane::ControlCommand>(command));
        message.mutable_control_request()->set_vocoder_precision(precision);
        const auto reply = request(message, kReplyPatienceMs, replyBytes);
        EXPECT_TRUE(reply && reply->has_control_response()) << "no control reply to " << id;
        return reply ? reply->control_response() : corvane::ControlResponse();
    }

    corvane::CorvaneIPCClient &client() { return m_client; }
    const QString &sessionId() const { return m_sessionId; }

private:
    corvane::CorvaneIPCClient &m_client;
    QString m_sessionId;
};

// Texts of the log messages a reply carries.
QStringList texts(const google::protobuf::RepeatedPtrField<corvane::RunnerAsyncMessage> &messages)
{
    QStringList result;
    for (const auto &message : messages) {
        result.append(QString::fromStdString(message.log().message()));
    }
    return result;
}

// Each test gets the recording backend, a fresh session id and an emptied logger queue; serve
// drives one service per call.
class ServiceTest : public testsupport::QtApplicationSuite
{
protected:
    void SetUp() override
    {
        // The source must be in place before any service is constructed, because the backend is
        // fetched on its first initialisation.
        s_backend = &backend;
        corvane::CorvaneService::setBackendSource(
            []() -> TessalInferenceBackend * { return s_backend; });
        m_previousHandler = qInstallMessageHandler(routeToLogger);
        // The adapters are process-wide, so lines left over from an earlier test are thrown away
        // here; otherwise they would head this test's first reply.
        QList<corvane::RunnerAsyncMessage> discarded;
        appendPendingAsyncMessages(discarded);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order; a null source hands the choice of backend back to the
        // registry.
        qInstallMessageHandler(m_previousHandler);
        corvane::CorvaneService::setBackendSource(nullptr);
        s_backend = nullptr;
    }

    // Runs a service until `script` (on the host's thread) has finished and shut it down with
    // CONTROL_SHUTDOWN; the service's exit code. Without `beforeRun`, a first heartbeat takes
    // the start-up lines before the script; `beforeRun` logs or prepares on this thread before
    // the loop starts.
    int serve(const std::function<void(TestHost &)> &script,
              const std::function<void()> &beforeRun = {})
    {
        // A new id for each call, so a test that serves twice, such as the exact-buffer test, gets
        // two separate channels.
        const QString sessionId = uniqueSessionId();
        corvane::CorvaneService service(sessionId);
        if (!service.initialize()) {
            ADD_FAILURE() << "initialize failed";
            return -1;
        }
        // Runs before the host connects and before run(). What it logs is queued between the
        // service's start-up lines and the line run() logs on entering the loop.
        if (beforeRun) {
            beforeRun();
        }
        // Captures by reference; the join below keeps service, sessionId and the script's captures
        // alive until the host thread ends.
        std::thread hostThread([&] {
            corvane::CorvaneIPCClient client;
            if (!client.connect(sessionId, nullptr)) {
                ADD_FAILURE() << "connect failed";
                // Queued with the service as context, so it executes on the service's thread once
                // the loop runs; without it run() would not return and the test would hang.
                QMetaObject::invokeMethod(&service, [&] { service.requestShutdown(); });
                return;
            }
            TestHost host(client, sessionId);
            // This first heartbeat carries away the start-up lines, so the script's replies hold
            // only lines its own requests caused, as BackendCommandsFollowTheBackendsState checks
            // line by line.
            if (!beforeRun) {
                EXPECT_TRUE(host.control(0, corvane::CONTROL_HEARTBEAT).success());
            }
            script(host);
            // Id 9999 stays clear of the ids the scripts use; its success means the service
            // answered before ending the loop.
            const auto bye = host.control(9999, corvane::CONTROL_SHUTDOWN);
            EXPECT_TRUE(bye.success());
        });
        // Blocks this thread, which runs the service's timers, until CONTROL_SHUTDOWN or a failed
        // connect ends the loop.
        const int code = service.run();
        hostThread.join();
        return code;
    }

    // A fixture member, so it outlives each service created inside serve and starts fresh for
    // every test.
    RecordingBackend backend;

private:
    QtMessageHandler m_previousHandler = nullptr;
};

TEST_F(ServiceTest, RepliesTakeQueuedMessagesWhileTheyFitAndTheRestFollowInOrder)
{
    // Each line is "line NNN " plus 1000 copies of one letter, about 1009 bytes. 150 lines need
    // roughly 150 KB, well past one 61440-byte reply. About 60 lines fit per reply, so four
    // heartbeats leave room for them and for the start-up and loop-entry lines.
    constexpr int kLines = 150;
    QStringList logged;
    QStringList received;
    const int code = serve(
        [&](TestHost &host) {
            for (int i = 0; i < 4; ++i) {
                qsizetype bytes = 0;
                const auto reply = host.control(10 + i, corvane::CONTROL_HEARTBEAT, {}, &bytes);
                EXPECT_TRUE(reply.success());
                // No reply may exceed the channel's message buffer, however much is queued.
                EXPECT_LE(bytes, 61440);
                if (i == 0) {
                    // 150 lines of about 1000 bytes cannot all travel in one reply.
                    EXPECT_GT(bytes, 50000);
                }
                received += texts(reply.async_messages());
            }
        },
        [&] {
            for (int i = 0; i < kLines; ++i) {
                // The zero-padded three-digit number keeps the order readable in failures; the
                // letter cycles through a to z.
                const QString line = QStringLiteral("line %1 ").arg(i, 3, 10, QLatin1Char('0')) +
                                     QString(1000, QLatin1Char('a' + i % 26));
                qInfo().noquote() << line;
                logged.append(line);
            }
        });
    EXPECT_EQ(code, 0);
    // Start-up lines came first, and the run's own line comes after the test's lines.
    const QStringList ours = received.filter(QStringLiteral("line "));
    EXPECT_EQ(ours, logged);
    ASSERT_FALSE(received.isEmpty());
    EXPECT_TRUE(received.last().endsWith(QStringLiteral("Corvane entering Qt event loop")))
        << received.last().toStdString();
}

// A host that keeps the runner logging faster than its replies can carry: what waits for a
// reply stays bounded, and every line is either delivered, in order, or counted by the warning
// that takes its place.
TEST_F(ServiceTest, HeldBackMessagesStayBoundedAndEveryLineIsDeliveredOrCounted)
{
    constexpr int kRounds = 8;
    // Twice the adapter's bound per round, so every round overflows it. The adapter then puts a
    // "Dropped N log messages" warning in place of what it drops.
    constexpr int kLinesPerRound = 2 * corvane::kMaxQueuedAsyncMessages;
    static const QRegularExpression sequence(QStringLiteral("^seq (\\d+) "));
    // Matches a drop notice; the captured number is how many lines it stands for.
    static const QRegularExpression notice(QStringLiteral("\\] Dropped (\\d+) log messages: "));
    QList<corvane::RunnerAsyncMessage> delivered;
    qsizetype deliveredAfterLastRound = 0;
    qsizetype largestReply = 0;
    const int code = serve([&](TestHost &host) {
        int logged = 0;
        quint64 id = 100;
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kLinesPerRound; ++i) {
                // Logged on the host thread, which the process-wide handler still routes into the
                // runner's logger adapter. The sequence number runs on across all rounds.
                qInfo().noquote() << QStringLiteral("seq %1 ").arg(logged++) +
                                         QString(1000, QLatin1Char('a' + round));
            }
            qsizetype bytes = 0;
            const auto reply = host.control(id++, corvane::CONTROL_HEARTBEAT, {}, &bytes);
            largestReply = std::max(largestReply, bytes);
            delivered.append({reply.async_messages().begin(), reply.async_messages().end()});
        }
        // The rest, until a reply brings nothing more.
        for (int i = 0; i < 100; ++i) {
            qsizetype bytes = 0;
            const auto reply = host.control(id++, corvane::CONTROL_HEARTBEAT, {}, &bytes);
            largestReply = std::max(largestReply, bytes);
            if (reply.async_messages().empty()) {
                break;
            }
            deliveredAfterLastRound += reply.async_messages_size();
            delivered.append({reply.async_messages().begin(), reply.async_messages().end()});
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_LE(largestReply, 61440);

    // Held back: less than one bound before the last drain, then at most a bound and its
    // warning from the adapter; the adapter may hold one more bound and warning behind them.
    EXPECT_LE(deliveredAfterLastRound, 3 * corvane::kMaxQueuedAsyncMessages + 2);

    qsizetype expected = 0;
    qsizetype notices = 0;
    for (const corvane::RunnerAsyncMessage &message : std::as_const(delivered)) {
        const QString text = QString::fromStdString(message.log().message());
        const QRegularExpressionMatch dropped = notice.match(text);
        if (dropped.hasMatch()) {
            EXPECT_EQ(message.log().level(), corvane::LOG_WARNING);
            expected += dropped.captured(1).toLongLong();
            ++notices;
            continue;
        }
        const QRegularExpressionMatch line = sequence.match(text);
        ASSERT_TRUE(line.hasMatch()) << text.left(200).toStdString();
        ASSERT_EQ(line.captured(1).toLongLong(), expected);
        ++expected;
    }
    // Every logged line was either delivered or counted by a notice, with none left over.
    EXPECT_EQ(expected, kRounds * kLinesPerRound);
    // At least one drop must have happened, or the bound was never exercised.
    EXPECT_GT(notices, 0);
}

// The serialised size of a successful heartbeat reply to `id` that carries log lines with these
// texts, as the test's logger queues them.
size_t heartbeatReplyBytes(quint64 id, const QStringList &lines)
{
    // Builds the envelope the service is expected to send, so its ByteSizeLong can be compared
    // with the reply's raw size.
    corvane::CorvaneMessage envelope;
    corvane::ControlResponse *reply = envelope.mutable_control_response();
    reply->set_request_id(id);
    reply->set_success(true);
    for (const QString &line : lines) {
        corvane::LogMessage *log = reply->add_async_messages()->mutable_log();
        log->set_level(corvane::LOG_INFO);
        log->set_message(line.toStdString());
        // The timestamp is set because its encoded bytes count toward the size being compared.
        log->set_timestamp_ms(QDateTime::currentMSecsSinceEpoch());
    }
    return envelope.ByteSizeLong();
}

// Long texts of one repeated character, as that character and the length: readable failures.
QStringList outlines(const QStringList &lines)
{
    // E.g. 20000 copies of 'a' becomes "a x 20000", so a failing comparison prints short texts.
    QStringList result;
    for (const QString &line : lines) {
        result.append(line.left(1) + QStringLiteral(" x %1").arg(line.size()));
    }
    return result;
}

TEST_F(ServiceTest, AReplyOfExactlyTheBufferSizeCarriesEveryMessageAndOneByteMoreDefersTheLast)
{
    constexpr quint64 kId = 21;
    // Three lines whose reply is exactly the message buffer's 61440 bytes.
    QStringList lines{QString(20000, QLatin1Char('a')), QString(20000, QLatin1Char('b'))};
    qsizetype last = 0;
    // Grows the third line one character at a time until the reply reaches 61440 bytes. A length
    // prefix can grow along with the text, so the loop could step past the target; the ASSERT
    // below catches that.
    while (heartbeatReplyBytes(kId, lines + QStringList{QString(last, QLatin1Char('c'))}) < 61440) {
        ++last;
    }
    lines.append(QString(last, QLatin1Char('c')));
    ASSERT_EQ(heartbeatReplyBytes(kId, lines), 61440u);

    // With extra 0 the reply fills the buffer exactly and must carry all three lines. With extra 1
    // it is one byte over, so the third line must wait for the second heartbeat. Together they
    // show that a reply of exactly the buffer size still fits.
    for (const int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        QStringList queued = lines;
        queued.last().append(QString(extra, QLatin1Char('c')));
        qsizetype firstBytes = 0;
        QStringList first;
        QStringList second;
        // Each pass serves its own service and channel; without beforeRun, a first heartbeat takes
        // the start-up lines away.
        const int code = serve([&](TestHost &host) {
            for (const QString &line : std::as_const(queued)) {
                qInfo().noquote() << line;
            }
            first = texts(
                host.control(kId, corvane::CONTROL_HEARTBEAT, {}, &firstBytes).async_messages());
            second = texts(host.control(kId + 1, corvane::CONTROL_HEARTBEAT).async_messages());
        });
        EXPECT_EQ(code, 0);
        if (extra == 0) {
            EXPECT_EQ(firstBytes, 61440);
            EXPECT_EQ(outlines(first), outlines(queued));
            EXPECT_TRUE(second.isEmpty());
        } else {
            // The first reply's size equals the computed size of a reply with only the first two
            // lines, so nothing else rode along.
            EXPECT_EQ(static_cast<size_t>(firstBytes), heartbeatReplyBytes(kId, queued.mid(0, 2)));
            EXPECT_EQ(outlines(first), outlines(queued.mid(0, 2)));
            EXPECT_EQ(outlines(second), outlines(queued.mid(2)));
        }
    }
}

TEST_F(ServiceTest, AReplyTooLargeOnItsOwnIsLostButTheMessagesQueuedForItAreNot)
{
    // One value and a shape of 70000 ones: the reply's shape alone outgrows the buffer.
    backend.result.data = {1.5f};
    // Each of the 70000 shape entries encodes to at least one byte, so the shape alone exceeds
    // 61440 bytes.
    backend.result.shape = QList<qint64>(70000, 1);
    QStringList carried;
    const int code = serve([&](TestHost &host) {
        // Initialises the backend first, so the inference reaches the run and produces the
        // oversized reply.
        EXPECT_TRUE(host.control(1, corvane::CONTROL_INIT).success());
        // Logged from the host thread into the runner's queue. It is taken into the reply that is
        // then lost and must come back in the next one.
        qInfo() << "queued before the lost reply";
        corvane::CorvaneMessage inference;
        inference.mutable_inference_request()->set_request_id(2);
        inference.mutable_inference_request()->set_method(corvane::INFERENCE_DCAE);
        inference.mutable_inference_request()->add_inputs();
        // The 300 ms timeout lets the host give up on the refused reply instead of waiting the
        // full patience.
        EXPECT_FALSE(host.request(inference, 300));

        const auto next = host.control(3, corvane::CONTROL_HEARTBEAT);
        EXPECT_TRUE(next.success());
        carried = texts(next.async_messages());
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(backend.lastMethod, QStringLiteral("dcae"));
    // Exactly two: the line queued before, then the service's "Response data too large:" line, in
    // that order.
    ASSERT_EQ(carried.size(), 2);
    EXPECT_EQ(carried[0], QStringLiteral("queued before the lost reply"));
    EXPECT_TRUE(carried[1].contains(QStringLiteral("Response data too large:")));
}

TEST_F(ServiceTest, BackendCommandsFollowTheBackendsState)
{
    QList<corvane::ControlResponse> replies;
    const int code = serve([&](TestHost &host) {
        // Before CONTROL_INIT, ensuring a vocoder fails without reaching the backend, as the
        // recorded precisions below show.
        replies.append(host.control(1, corvane::CONTROL_ENSURE_VOCODER, "fp32"));
        replies.append(host.control(2, corvane::CONTROL_RELEASE_SESSIONS));
        replies.append(host.control(3, corvane::CONTROL_INIT));
        // A second CONTROL_INIT succeeds without initialising again, which an ensureCalls of 1
        // confirms.
        replies.append(host.control(4, corvane::CONTROL_INIT));
        replies.append(host.control(5, corvane::CONTROL_ENSURE_VOCODER, "fp32"));
        replies.append(host.control(6, corvane::CONTROL_ENSURE_VOCODER, "int8"));
        // After this release the backend counts as uninitialised again. The fp16 request that
        // follows fails with "Backend not initialized" and never reaches the backend.
        replies.append(host.control(7, corvane::CONTROL_RELEASE_SESSIONS));
        replies.append(host.control(8, corvane::CONTROL_ENSURE_VOCODER, "fp16"));
    });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(replies.size(), 8);

    struct Expected
    {
        bool success;
        const char *error;
        QStringList lines;  // endings of the log lines the reply carries
    };
    const QList<Expected> expected{
        {false,
         "Backend not initialized",
         {"Received CONTROL_ENSURE_VOCODER, precision: \"fp32\""}},
        {true, "", {"Received CONTROL_RELEASE_SESSIONS"}},
        {true,
         "",
         {"Received CONTROL_INIT", "Initializing ONNX backend...",
          "ONNX backend initialized successfully"}},
        {true, "", {"Received CONTROL_INIT"}},
        {true, "", {"Received CONTROL_ENSURE_VOCODER, precision: \"fp32\""}},
        {false,
         "Failed to ensure vocoder session",
         {"Received CONTROL_ENSURE_VOCODER, precision: \"int8\""}},
        {true, "", {"Received CONTROL_RELEASE_SESSIONS"}},
        {false,
         "Backend not initialized",
         {"Received CONTROL_ENSURE_VOCODER, precision: \"fp16\""}},
    };
    for (int i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].request_id(), static_cast<quint64>(i + 1));
        EXPECT_EQ(replies[i].success(), expected[i].success);
        EXPECT_EQ(replies[i].error_message(), expected[i].error);
        const QStringList lines = texts(replies[i].async_messages());
        ASSERT_EQ(lines.size(), expected[i].lines.size()) << lines.join('\n').toStdString();
        for (int j = 0; j < lines.size(); ++j) {
            EXPECT_TRUE(lines[j].endsWith(QStringLiteral("] ") + expected[i].lines[j]))
                << lines[j].toStdString();
        }
    }
    EXPECT_EQ(backend.ensureCalls, 1);
    // Once on the command; none when the loop ends, since they were released already.
    EXPECT_EQ(backend.releaseCalls, 1);
    // fp16 is absent because request 8 was refused before reaching the backend.
    EXPECT_EQ(backend.precisions, (QStringList{QStringLiteral("fp32"), QStringLiteral("int8")}));
}

TEST_F(ServiceTest, RunReleasesTheSessionsOfAnInitialisedBackendOnce)
{
    const int code = serve(
        [&](TestHost &host) { EXPECT_TRUE(host.control(1, corvane::CONTROL_INIT).success()); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(backend.releaseCalls, 1);
}

TEST_F(ServiceTest, AFailedInitialisationIsAnsweredAndTriedAgainNextTime)
{
    // Each ensureSessions call throws, so nothing ever initialises.
    backend.ensureError = "models missing";
    QList<corvane::ControlResponse> replies;
    std::optional<corvane::CorvaneMessage> inferenceReply;
    const int code = serve([&](TestHost &host) {
        // The reply carries "Received CONTROL_INIT", the attempt line and the error line, logged
        // at LOG_ERROR.
        replies.append(host.control(1, corvane::CONTROL_INIT));
        corvane::CorvaneMessage inference;
        inference.mutable_inference_request()->set_request_id(2);
        inference.mutable_inference_request()->set_method(corvane::INFERENCE_VOCODER);
        // A vocoder request with no inputs fails with "Backend not initialized" rather than the
        // input-count error, so initialisation is attempted before inputs are checked.
        inferenceReply = host.request(inference);
        replies.append(host.control(3, corvane::CONTROL_INIT));
    });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(replies.size(), 2);
    EXPECT_FALSE(replies[0].success());
    EXPECT_EQ(replies[0].error_message(), "Failed to initialize backend");
    const QStringList lines = texts(replies[0].async_messages());
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral("] Failed to initialize backend: models missing")))
        << lines[2].toStdString();
    EXPECT_EQ(replies[0].async_messages(2).log().level(), corvane::LOG_ERROR);

    ASSERT_TRUE(inferenceReply && inferenceReply->has_inference_response());
    EXPECT_FALSE(inferenceReply->inference_response().success());
    EXPECT_EQ(inferenceReply->inference_response().error_message(), "Backend not initialized");
    EXPECT_FALSE(inferenceReply->inference_response().has_output());

    EXPECT_FALSE(replies[1].success());
    // Three attempts: the first INIT, the inference and the second INIT, each trying afresh after
    // a failure.
    EXPECT_EQ(backend.ensureCalls, 3);
    // Nothing was ever initialised, so run() releases nothing at the end.
    EXPECT_EQ(backend.releaseCalls, 0);
}

// A slice of the request area, in bytes from its start; hasTensor false leaves the input's tensor
// unset.
struct InputSpec
{
    uint64_t offset;
    uint64_t byteSize;
    QList<qint64> shape;
    bool hasTensor = true;
};

corvane::CorvaneMessage inferenceMessage(quint64 id, int method, const QList<InputSpec> &inputs)
{
    corvane::CorvaneMessage message;
    corvane::InferenceRequest *request = message.mutable_inference_request();
    request->set_request_id(id);
    request->set_method(static_cast<corvane::InferenceMethod>(method));
    for (const InputSpec &spec : inputs) {
        corvane::NamedTensorRef *input = request->add_inputs();
        // The name is never checked, since the service reads inputs by position.
        input->set_name("ignored");
        if (spec.hasTensor) {
            input->mutable_tensor()->set_offset(spec.offset);
            input->mutable_tensor()->set_byte_size(spec.byteSize);
            for (const qint64 dimension : spec.shape) {
                input->mutable_tensor()->add_shape(dimension);
            }
        }
    }
    return message;
}

struct InferenceCase
{
    const char *name;
    int method;
    QList<InputSpec> inputs;
    bool success;
    const char *error;              // the reply's text when not successful
    const char *backendMethod;      // "" when the backend must not run
    QList<qsizetype> inputLengths;  // float counts the backend received
    bool logsException = false;     // whether the reply carries an "Inference exception:" line
};

// The request area's size as the boundary cases use it; cases at kArea - 4 and kArea + 4 straddle
// its end.
constexpr uint64_t kArea = 67108864;

class ServiceInference : public ServiceTest, public ::testing::WithParamInterface<InferenceCase>
{
};

TEST_P(ServiceInference, ReadsInputsByPositionAndAnswersEveryRequest)
{
    // Every case sends request 5. The backend returns two floats, so a success must describe 8
    // bytes at offset 0 with shape {2}.
    const InferenceCase &c = GetParam();
    backend.result.data = {0.25f, -1.0f};
    backend.result.shape = {2};
    std::optional<corvane::CorvaneMessage> reply;
    // The exit code is not checked here, only the reply and the backend's record.
    serve([&](TestHost &host) { reply = host.request(inferenceMessage(5, c.method, c.inputs)); });
    ASSERT_TRUE(reply && reply->has_inference_response());
    const corvane::InferenceResponse &response = reply->inference_response();
    EXPECT_EQ(response.request_id(), 5u);
    EXPECT_EQ(response.success(), c.success);
    EXPECT_EQ(response.error_message(), c.success ? "" : c.error);
    EXPECT_EQ(response.has_output(), c.success);
    // The expected method is "" when the backend must not run, since lastMethod then stays empty.
    EXPECT_EQ(backend.lastMethod, QString::fromLatin1(c.backendMethod));
    QList<qsizetype> lengths;
    for (const TensorData &input : std::as_const(backend.lastInputs)) {
        lengths.append(input.data.size());
    }
    EXPECT_EQ(lengths, c.inputLengths);
    // An input outside the request area reaches the backend as zeros.
    for (qsizetype i = 0; i < backend.lastInputs.size(); ++i) {
        const InputSpec &spec = c.inputs[i];
        // Only cases that reached the backend enter this loop, so the ~0ull cases, whose sum would
        // wrap, never get here.
        if (spec.offset + spec.byteSize > kArea) {
            EXPECT_EQ(backend.lastInputs[i].data, QList<float>(lengths[i], 0.0f)) << i;
        }
        EXPECT_EQ(backend.lastInputs[i].shape, spec.shape) << i;
    }
    const QStringList exceptionLines =
        texts(response.async_messages()).filter(QStringLiteral("] Inference exception:"));
    EXPECT_EQ(exceptionLines.size(), c.logsException ? 1 : 0)
        << exceptionLines.join('\n').toStdString();
    if (c.success) {
        EXPECT_EQ(response.output().offset(), 0u);
        EXPECT_EQ(response.output().byte_size(), 8u);
        ASSERT_EQ(response.output().shape_size(), 1);
        EXPECT_EQ(response.output().shape(0), 2);
    }
}

// pitchWithPartialFloat passes 10 bytes and the backend receives 2 floats, with the trailing 2
// bytes dropped. vocoderWithFiveInputs passes only the first four inputs. The decoder and
// mel2pitch fail on an input past the area, while the vocoder runs such an input as zeros unless
// it is larger than the whole area.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceInference,
    ::testing::Values(
        InferenceCase{
            "decoder", corvane::INFERENCE_DCAE, {{0, 4096, {1, 1024}}}, true, "", "dcae", {1024}},
        InferenceCase{"pitchWithPartialFloat",
                      corvane::INFERENCE_MEL2PITCH,
                      {{16, 10, {2}}},
                      true,
                      "",
                      "mel2pitch",
                      {2}},
        InferenceCase{"inputWithoutTensor",
                      corvane::INFERENCE_DCAE,
                      {{0, 0, {}, false}},
                      true,
                      "",
                      "dcae",
                      {0}},
        InferenceCase{"decoderInputPastTheArea",
                      corvane::INFERENCE_DCAE,
                      {{kArea - 4, 8, {2}}},
                      false,
                      "Failed to get input tensor pointer",
                      "",
                      {}},
        InferenceCase{"decoderInputLargerThanTheArea",
                      corvane::INFERENCE_DCAE,
                      {{0, kArea + 4, {1}}},
                      false,
                      "Failed to get input tensor pointer",
                      "",
                      {}},
        InferenceCase{"pitchInputOfTheLargestSize",
                      corvane::INFERENCE_MEL2PITCH,
                      {{0, ~0ull, {1}}},
                      false,
                      "Failed to get input tensor pointer",
                      "",
                      {}},
        InferenceCase{"pitchOffsetBeyondTheArea",
                      corvane::INFERENCE_MEL2PITCH,
                      {{~0ull - 2, 8, {2}}},
                      false,
                      "Failed to get input tensor pointer",
                      "",
                      {}},
        InferenceCase{"decoderWithoutInputs",
                      corvane::INFERENCE_DCAE,
                      {},
                      false,
                      "DCAE requires 1 input tensor",
                      "",
                      {}},
        InferenceCase{"pitchWithoutInputs",
                      corvane::INFERENCE_MEL2PITCH,
                      {},
                      false,
                      "Mel2Pitch requires 1 input tensor",
                      "",
                      {}},
        InferenceCase{"vocoderWithThreeInputs",
                      corvane::INFERENCE_VOCODER,
                      {{0, 4, {1}}, {4, 4, {1}}, {8, 4, {1}}},
                      false,
                      "Vocoder requires 4 input tensors",
                      "",
                      {}},
        InferenceCase{"vocoderWithFiveInputs",
                      corvane::INFERENCE_VOCODER,
                      {{0, 4, {1}}, {4, 8, {2}}, {12, 12, {3}}, {24, 16, {4}}, {40, 20, {5}}},
                      true,
                      "",
                      "vocoder",
                      {1, 2, 3, 4}},
        InferenceCase{"vocoderInputPastTheAreaRunsAsZeros",
                      corvane::INFERENCE_VOCODER,
                      {{0, 4, {1}}, {kArea - 4, 12, {3}}, {8, 4, {1}}, {12, 4, {1}}},
                      true,
                      "",
                      "vocoder",
                      {1, 3, 1, 1}},
        InferenceCase{"vocoderInputLargerThanTheArea",
                      corvane::INFERENCE_VOCODER,
                      {{0, 4, {1}}, {0, kArea + 4, {1}}, {8, 4, {1}}, {12, 4, {1}}},
                      false,
                      "Input tensor larger than the request area",
                      "",
                      {},
                      true},
        InferenceCase{"unknownMethod",
                      corvane::INFERENCE_UNKNOWN,
                      {{0, 4, {1}}},
                      false,
                      "Unknown inference method",
                      "",
                      {}},
        InferenceCase{"methodOutsideTheEnumeration",
                      7,
                      {{0, 4, {1}}},
                      false,
                      "Unknown inference method",
                      "",
                      {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceTest, InferenceMovesTheTensorsThroughThePool)
{
    QList<float> values(1024);
    for (int i = 0; i < values.size(); ++i) {
        values[i] = 0.5f * static_cast<float>(i) - 3.0f;
    }
    backend.result.data = {1.0f, 2.5f, -4.0f, 8.25f, 0.0f, -0.5f};
    backend.result.shape = {1, 2, 3};
    std::optional<corvane::CorvaneMessage> reply;
    // Filled with 99, so a missing read from the response area shows as a mismatch.
    QList<float> output(6, 99.0f);
    serve([&](TestHost &host) {
        // The 12-byte allocation comes first so the input's offset is not zero, showing that the
        // service reads at the offset in the request.
        const corvane::TensorAllocation padding = host.client().allocateRequestTensor(12);
        const corvane::TensorAllocation input = host.client().allocateRequestTensor(4096);
        ASSERT_TRUE(padding.ok && input.ok);
        host.client().writeRequestTensor(input, values.constData(), values.size());
        reply = host.request(
            inferenceMessage(6, corvane::INFERENCE_DCAE, {{input.offset, 4096, {1, 1024}}}));
        ASSERT_TRUE(reply && reply->inference_response().success());
        corvane::TensorAllocation result;
        result.offset = reply->inference_response().output().offset();
        result.size = reply->inference_response().output().byte_size();
        result.ok = true;
        host.client().readResponseTensor(result, output.data(), output.size());
    });
    ASSERT_TRUE(reply);
    ASSERT_EQ(backend.lastInputs.size(), 1);
    EXPECT_EQ(backend.lastInputs[0].data, values);
    EXPECT_EQ(backend.lastInputs[0].shape, (QList<qint64>{1, 1024}));
    const corvane::TensorRef &ref = reply->inference_response().output();
    EXPECT_EQ(ref.offset(), 0u);
    // Six floats of four bytes each.
    EXPECT_EQ(ref.byte_size(), 24u);
    EXPECT_EQ(QList<qint64>(ref.shape().begin(), ref.shape().end()), (QList<qint64>{1, 2, 3}));
    EXPECT_EQ(output, backend.result.data);
}

TEST_F(ServiceTest, InferenceOfAnEmptyResultSucceedsWithZeroBytes)
{
    backend.result.data = {};
    // An empty result with shape {0, 4} must succeed with zero bytes and pass the shape through.
    backend.result.shape = {0, 4};
    std::optional<corvane::CorvaneMessage> reply;
    serve([&](TestHost &host) {
        reply = host.request(inferenceMessage(7, corvane::INFERENCE_MEL2PITCH, {{0, 0, {0, 4}}}));
    });
    ASSERT_TRUE(reply);
    const corvane::InferenceResponse &response = reply->inference_response();
    EXPECT_TRUE(response.success());
    EXPECT_EQ(response.output().byte_size(), 0u);
    EXPECT_EQ(QList<qint64>(response.output().shape().begin(), response.output().shape().end()),
              (QList<qint64>{0, 4}));
}

TEST_F(ServiceTest, ABackendFailureDuringARunIsAnsweredWithItsText)
{
    // Each run throws with this text after recording its inputs.
    backend.runError = "MLInferenceException";
    std::optional<corvane::CorvaneMessage> reply;
    serve([&](TestHost &host) {
        reply = host.request(inferenceMessage(8, corvane::INFERENCE_DCAE, {{0, 8, {2}}}));
    });
    ASSERT_TRUE(reply);
    const corvane::InferenceResponse &response = reply->inference_response();
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.error_message(), "MLInferenceException");
    EXPECT_FALSE(response.has_output());
    const QStringList lines = texts(response.async_messages());
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(
        lines.last().endsWith(QStringLiteral("] Inference exception: MLInferenceException")))
        << lines.last().toStdString();
    EXPECT_EQ(response.async_messages(response.async_messages_size() - 1).log().level(),
              corvane::LOG_ERROR);
}

// The host gives up on a run and posts another request while the run goes on: the run's reply
// is dropped with a warning instead of being written over the waiting request, which gets its
// own reply, carrying first the log lines the dropped reply held.
TEST_F(ServiceTest, ALateReplyGivesWayToTheWaitingRequestAndItsLinesTravelWithThatReply)
{
    // The control block inside the shared segment. It is atomic because the host thread stores it
    // while the run reads it on the service's thread.
    std::atomic<corvane::ControlBlock *> block{nullptr};
    std::atomic<bool> runStarted{false};
    // Polls `done` until it holds or the patience for a reply runs out.
    const auto waitUntil = [](auto done) {
        const qint64 until = QDateTime::currentMSecsSinceEpoch() + kReplyPatienceMs;
        while (!done() && QDateTime::currentMSecsSinceEpoch() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    backend.result = TensorData{{1.0f, 2.0f}, {2}};
    // Runs on the service's thread inside the run and blocks it until the host's next request is
    // flagged ready in the control block, so the run ends only once a newer request waits.
    backend.duringRun = [&] {
        qInfo() << "run started";
        runStarted = true;
        // The run lasts until the host has posted its next request.
        waitUntil([&] { return bool(block.load()->requestReady); });
    };
    std::optional<corvane::CorvaneMessage> abandoned;
    corvane::ControlResponse waiting;
    corvane::ControlResponse after;
    const int code = serve([&](TestHost &host) {
        const auto segment =
            platform::SharedMemorySegment::open(corvane::controlSegmentName(host.sessionId()));
        // Looked up by name in the session's control segment, which the host opens itself
        // alongside the client.
        block = segment->memory().find<corvane::ControlBlock>("ControlBlock").first;
        ASSERT_NE(block.load(), nullptr);
        EXPECT_TRUE(host.control(1, corvane::CONTROL_INIT).success());
        // A zero timeout makes the host give up at once, so request 2 is abandoned while the
        // service still works on it.
        abandoned = host.request(inferenceMessage(2, corvane::INFERENCE_DCAE, {{0, 8, {2}}}), 0);
        // Waiting for the run to begin makes sure request 3 is posted while run 2 is in progress.
        waitUntil([&] { return runStarted.load(); });
        ASSERT_TRUE(runStarted);
        waiting = host.control(3, corvane::CONTROL_HEARTBEAT);
        after = host.control(4, corvane::CONTROL_HEARTBEAT);
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(abandoned);
    EXPECT_EQ(waiting.request_id(), 3u);
    EXPECT_TRUE(waiting.success());
    const QStringList lines = texts(waiting.async_messages());
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    // The run's own line comes first, then the warning for the dropped reply. The warning carries
    // the service's prefix, unlike the plain qInfo line.
    EXPECT_EQ(lines[0], QStringLiteral("run started"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("[CorvaneService:corvane::CorvaneService::")))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith(
        QStringLiteral("] Late reply dropped, a newer request is waiting; request id: 2")))
        << lines[1].toStdString();
    EXPECT_EQ(waiting.async_messages(1).log().level(), corvane::LOG_WARNING);
    EXPECT_EQ(after.request_id(), 4u);
    EXPECT_TRUE(after.success());
    // Everything held back went out with request 3, so request 4's reply brings nothing.
    EXPECT_TRUE(texts(after.async_messages()).isEmpty());
}

}  // namespace
