// The real Corvane executable, driven by a real host end over its session's channel.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "Component/Service/MLService/Corvane/Adapters/AsyncMessageQueue.h"
#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "LogCapture.h"
#include "RunnerTestSupport.h"

using runnertest::ControlBlockView;
using runnertest::Host;
using runnertest::kPatienceMs;
using runnertest::LogLine;
using runnertest::logLines;
using runnertest::RunnerProcess;
using runnertest::uniqueSessionId;
using testsupport::expectedLine;
using testsupport::sourceLineOf;

namespace {

// The levels a LogLine carries, compared with what each async log message reports; kInfo is the
// default of mainLine and serviceLine.
constexpr int kInfo = corvane::LOG_INFO;
constexpr int kWarning = corvane::LOG_WARNING;
// Qt's critical level reaches the host as LOG_ERROR.
constexpr int kError = corvane::LOG_ERROR;

// Builds the line the runner's `main` is expected to log. Its line number is found by searching
// the main source file for the text `needle`, not written as a number, and expectedLine joins
// category, function, that line and `parts` into the exact text.
LogLine mainLine(const char *needle, const QString &parts, int level = kInfo)
{
    return {expectedLine(QStringLiteral("CorvaneMain"), QStringLiteral("main"),
                         sourceLineOf(CORVANE_MAIN_SOURCE, QString::fromUtf8(needle)), parts),
            level};
}

// The same as mainLine for CorvaneService: the function is qualified as
// "corvane::CorvaneService::<function>" and the line number is looked up in the service's source
// by `needle`.
LogLine serviceLine(const char *function, const char *needle, const QString &parts,
                    int level = kInfo)
{
    return {expectedLine(QStringLiteral("CorvaneService"),
                         QStringLiteral("corvane::CorvaneService::") + QString::fromUtf8(function),
                         sourceLineOf(CORVANE_SERVICE_SOURCE, QString::fromUtf8(needle)), parts),
            level};
}

// Wraps text in double quotes, the form string values take in these log lines, e.g. `Session ID:
// "<id>"`.
QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The lines every start-up queues from the command line on, in order.
QList<LogLine> startupLines(const QString &sessionId, pid_t parent, bool verbose)
{
    // Eight lines in a fixed order: three from `main` echoing the command line, the service's
    // parent process ID, the IPC server's own creation line, the service's echo of it, then the
    // main loop and event loop entries. The server line is built inline because its category and
    // function are not the service's.
    return {
        mainLine("<< \"Starting Corvane\"", QStringLiteral("Starting Corvane")),
        mainLine("<< \"  Session ID:\"", QStringLiteral("  Session ID: ") + quoted(sessionId)),
        mainLine("<< \"  Verbose:\"",
                 QStringLiteral("  Verbose: ") +
                     (verbose ? QStringLiteral("true") : QStringLiteral("false"))),
        serviceLine("CorvaneService", "\"Parent process ID:\"",
                    QStringLiteral("Parent process ID: %1").arg(parent)),
        {expectedLine(QStringLiteral("CorvaneSharedMemory_win"),
                      QStringLiteral("corvane::CorvaneIPCServer::create"),
                      sourceLineOf(CORVANE_SERVER_SOURCE,
                                   QStringLiteral("\"IPC server created for session:\"")),
                      QStringLiteral("IPC server created for session: ") + quoted(sessionId)),
         kInfo},
        serviceLine("initialize", "\"IPC server created for session:\"",
                    QStringLiteral("IPC server created for session: ") + quoted(sessionId)),
        mainLine("\"Corvane initialized, entering main loop\"",
                 QStringLiteral("Corvane initialized, entering main loop")),
        serviceLine("run", "\"Corvane entering Qt event loop\"",
                    QStringLiteral("Corvane entering Qt event loop")),
    };
}

// A running runner with a connected host; the runner is shut down with its reply checked.
class RunningRunner : public ::testing::Test
{
protected:
    // Every test using this fixture starts with a live runner, a connected host and the start-up
    // lines already drained, so each reply it checks carries only its own lines.
    void SetUp() override
    {
        sessionId = uniqueSessionId();
        runner = runnertest::startRunner({QStringLiteral("--session-id"), sessionId});
        ASSERT_TRUE(runner);
        // An ASSERT in SetUp ends the test before its body runs.
        ASSERT_TRUE(host.connect(sessionId, *runner));
        // The first reply carries the start-up lines; tests start after them.
        const auto first = host.control(1, corvane::CONTROL_HEARTBEAT);
        // On failure the message carries the runner's exit code and standard error, which usually
        // say why it never answered.
        ASSERT_TRUE(first) << whyTheRunnerEnded();
        ASSERT_TRUE(first->success());
    }

    // Waits up to one second for the runner to end and reports its exit code, or "none" if it is
    // still running, followed by its standard error lines; meant for failure messages only.
    std::string whyTheRunnerEnded()
    {
        const auto code = runner->waitForExit(1000);
        return "runner exit code " + (code ? std::to_string(*code) : std::string("none")) +
               ", standard error:\n" +
               runner->standardErrorLines().join(QLatin1Char('\n')).toStdString();
    }

    // The session's identifier, unique per test, so runners of different tests never share
    // /dev/shm names.
    QString sessionId;
    std::unique_ptr<RunnerProcess> runner;
    Host host;
};

// With the short option `-s`. A heartbeat echoes its request ID, succeeds, and carries no version
// handshake part.
TEST(RunnerStartup, FirstReplyCarriesTheStartupLinesInOrder)
{
    const QString sessionId = uniqueSessionId();
    auto runner = runnertest::startRunner({QStringLiteral("-s"), sessionId});
    ASSERT_TRUE(runner);
    Host host;
    ASSERT_TRUE(host.connect(sessionId, *runner));

    const auto reply = host.control(7, corvane::CONTROL_HEARTBEAT);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->request_id(), 7u);
    EXPECT_TRUE(reply->success());
    EXPECT_FALSE(reply->has_version_handshake());

    // getpid() is the expected parent ID because this test process starts the runner itself.
    const QList<LogLine> expected = startupLines(sessionId, getpid(), false);
    const QList<LogLine> lines = logLines(reply->async_messages());
    ASSERT_GE(lines.size(), expected.size());
    // Whatever crash reporting logs at start comes first; then exactly the start-up lines.
    EXPECT_EQ(lines.mid(lines.size() - expected.size()), expected);
    for (const auto &message : reply->async_messages()) {
        ASSERT_TRUE(message.has_log());
        // The log-line form carries source, function and line in the text, not the context.
        EXPECT_EQ(message.log().source_file(), "");
        EXPECT_EQ(message.log().function(), "");
        EXPECT_EQ(message.log().line(), 0);
    }
    // Timestamps never go backwards across the queued messages.
    for (int i = 1; i < reply->async_messages_size(); ++i) {
        EXPECT_LE(reply->async_messages(i - 1).log().timestamp_ms(),
                  reply->async_messages(i).log().timestamp_ms());
    }

    // Nothing was logged in between: the next reply carries nothing.
    const auto second = host.control(8, corvane::CONTROL_HEARTBEAT);
    ASSERT_TRUE(second);
    // The first reply emptied the queue, and a heartbeat logs nothing of its own, so this one
    // carries nothing.
    EXPECT_EQ(second->async_messages_size(), 0);
}

// One way of writing the command line and whether it turns verbose output on.
struct CommandLineCase
{
    const char *name;
    QStringList arguments;  // "%1" stands for the session identifier
    bool verbose;
};

class RunnerCommandLine : public ::testing::TestWithParam<CommandLineCase>
{
};

// Every accepted spelling must create the session and show the verbose flag in the start-up lines.
TEST_P(RunnerCommandLine, StartsTheSessionAndReportsTheVerboseFlag)
{
    const QString sessionId = uniqueSessionId();
    QStringList arguments;
    for (const QString &argument : GetParam().arguments) {
        // The argument is copied first because QString::replace changes the string in place and
        // the loop variable is const.
        arguments.append(QString(argument).replace(QStringLiteral("%1"), sessionId));
    }
    auto runner = runnertest::startRunner(arguments);
    ASSERT_TRUE(runner);
    Host host;
    ASSERT_TRUE(host.connect(sessionId, *runner));
    // A shutdown reply is used so the runner also ends; that reply carries the start-up lines
    // followed by the shutdown's own line.
    const auto reply = host.control(1, corvane::CONTROL_SHUTDOWN);
    ASSERT_TRUE(reply);
    const QList<LogLine> expected = startupLines(sessionId, getpid(), GetParam().verbose);
    const QList<LogLine> lines = logLines(reply->async_messages());
    ASSERT_GE(lines.size(), expected.size() + 1);
    EXPECT_EQ(lines.mid(lines.size() - expected.size() - 1, expected.size()), expected);
    EXPECT_EQ(runner->waitForExit(), 0);
}

// Short, long and `=` forms of the session option, and the verbose flag both before and after it.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerCommandLine,
    ::testing::Values(
        CommandLineCase{"shortName", {QStringLiteral("-s"), QStringLiteral("%1")}, false},
        CommandLineCase{"longName", {QStringLiteral("--session-id"), QStringLiteral("%1")}, false},
        CommandLineCase{"longNameWithEquals", {QStringLiteral("--session-id=%1")}, false},
        CommandLineCase{"shortVerbose",
                        {QStringLiteral("-v"), QStringLiteral("-s"), QStringLiteral("%1")},
                        true},
        CommandLineCase{
            "longVerbose",
            {QStringLiteral("--session-id"), QStringLiteral("%1"), QStringLiteral("--verbose")},
            true}),
    [](const auto &info) { return std::string(info.param.name); });

// A command line that gives no usable session identifier.
struct MissingSessionCase
{
    const char *name;
    QStringList arguments;
};

class RunnerWithoutSession : public ::testing::TestWithParam<MissingSessionCase>
{
};

// No session is created: the runner writes exactly these two lines to standard error and exits
// with 1.
TEST_P(RunnerWithoutSession, WritesTheUsageAndExitsWithOne)
{
    auto runner = runnertest::startRunner(GetParam().arguments);
    ASSERT_TRUE(runner);
    EXPECT_EQ(runner->waitForExit(), 1);
    EXPECT_EQ(runner->standardErrorLines(),
              (QStringList{QStringLiteral("[Corvane] Error: Session ID is required"),
                           QStringLiteral("Usage: Corvane --session-id <id>")}));
}

// An empty identifier counts as missing, whether given with `=` or as a separate empty argument.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerWithoutSession,
    ::testing::Values(MissingSessionCase{"noArguments", {}},
                      MissingSessionCase{"onlyVerbose", {QStringLiteral("--verbose")}},
                      MissingSessionCase{"emptyLongValue", {QStringLiteral("--session-id=")}},
                      MissingSessionCase{"emptyShortValue", {QStringLiteral("-s"), QString()}}),
    [](const auto &info) { return std::string(info.param.name); });

// A second runner on the same session fails to create its shared memory and exits with 1, while
// the first keeps serving its connected host.
TEST(RunnerStartup, ASessionHeldByALiveRunnerCannotBeTakenOver)
{
    const QString sessionId = uniqueSessionId();
    auto first = runnertest::startRunner({QStringLiteral("-s"), sessionId});
    ASSERT_TRUE(first);
    Host host;
    ASSERT_TRUE(host.connect(sessionId, *first));

    auto second = runnertest::startRunner({QStringLiteral("-s"), sessionId});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->waitForExit(), 1);
    // Why it failed is still written somewhere: no response will ever carry it.
    const QStringList err = second->standardErrorLines();
    // Each failure appears exactly once, and the IPC server line carries the quoted session
    // identifier.
    EXPECT_TRUE(err.filter(QStringLiteral("Failed to create shared memory:")).size() == 1)
        << err.join('\n').toStdString();
    EXPECT_TRUE(err.filter(QStringLiteral("] Failed to create IPC server for session: ") +
                           quoted(sessionId))
                    .size() == 1);
    const LogLine failed = mainLine("\"Failed to initialize Corvane service\"",
                                    QStringLiteral("Failed to initialize Corvane service"));
    ASSERT_FALSE(err.isEmpty());
    // Lines on standard error carry the "[Corvane] " prefix in front of the same text a reply
    // would carry.
    EXPECT_EQ(err.last(), QStringLiteral("[Corvane] ") + failed.text);

    // The first runner still serves its host.
    const auto reply = host.control(2, corvane::CONTROL_HEARTBEAT);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success());
}

// A client version to offer (or none), how the runner is expected to print it, and whether it
// should be found compatible.
struct HandshakeCase
{
    const char *name;
    bool withVersion;
    quint32 major, minor, revision;
    const char *clientText;
    bool compatible;
};

// Each handshake runs against a fresh runner from the RunningRunner fixture.
class RunnerHandshake : public RunningRunner, public ::testing::WithParamInterface<HandshakeCase>
{
};

TEST_P(RunnerHandshake, AnswersWithTheVerdictAndTheRunnersVersion)
{
    const HandshakeCase &c = GetParam();
    corvane::CorvaneMessage message =
        runnertest::controlMessage(31, corvane::CONTROL_VERSION_HANDSHAKE);
    // Without a client version the runner treats it as 0.0.0, which is refused.
    if (c.withVersion) {
        auto *version = message.mutable_control_request()
                            ->mutable_version_handshake()
                            ->mutable_client_version();
        version->set_major(c.major);
        version->set_minor(c.minor);
        version->set_revision(c.revision);
    }
    const auto reply = host.request(message);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->has_control_response());
    const corvane::ControlResponse &response = reply->control_response();
    EXPECT_EQ(response.request_id(), 31u);
    // The reply's overall success follows the verdict, not just whether the request was
    // understood.
    EXPECT_EQ(response.success(), c.compatible);
    ASSERT_TRUE(response.has_version_handshake());
    EXPECT_EQ(response.version_handshake().compatible(), c.compatible);
    // The runner always reports itself as "Corvane" 1.0.0, whatever the client offered.
    EXPECT_EQ(response.version_handshake().server_version().major(), 1u);
    EXPECT_EQ(response.version_handshake().server_version().minor(), 0u);
    EXPECT_EQ(response.version_handshake().server_version().revision(), 0u);
    EXPECT_EQ(response.version_handshake().server_identifier(), "Corvane");

    const QString client = QString::fromLatin1(c.clientText);
    const QString refusal =
        QStringLiteral("Version incompatible: client=%1 server=1.0.0").arg(client);
    // The refusal text appears twice, in the response and in its handshake part, and both must
    // agree; on success both are empty.
    EXPECT_EQ(response.error_message(), c.compatible ? std::string() : refusal.toStdString());
    EXPECT_EQ(response.version_handshake().error_message(), response.error_message());

    // Every handshake logs that it was received and the comparison; then either a success line or
    // the refusal at error level.
    QList<LogLine> expected{
        serviceLine("handleControlRequest", "\"Received CONTROL_VERSION_HANDSHAKE\"",
                    QStringLiteral("Received CONTROL_VERSION_HANDSHAKE")),
        serviceLine("handleControlRequest", "\"Version handshake: client=\"",
                    QStringLiteral("Version handshake: client= %1 server= \"1.0.0\" compatible= %2")
                        .arg(quoted(client),
                             c.compatible ? QStringLiteral("true") : QStringLiteral("false"))),
    };
    if (c.compatible) {
        expected.append(serviceLine("handleControlRequest", "\"Version handshake successful\"",
                                    QStringLiteral("Version handshake successful")));
    } else {
        // The refusal is logged as a QString, so it arrives quoted; the needle "cvCritical() <<
        // error;" finds its source line.
        expected.append(
            serviceLine("handleControlRequest", "cvCritical() << error;", quoted(refusal), kError));
    }
    EXPECT_EQ(logLines(response.async_messages()), expected);
}

// Compatibility depends on the major version alone: 1.3.7 is accepted, while 2.0.0 and 0.2.0 are
// refused. 65537 is 0x10001; cut to its low 16 bits it is 1, so it prints as 1.0.0 and is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerHandshake,
    ::testing::Values(HandshakeCase{"withoutVersion", false, 0, 0, 0, "0.0.0", false},
                      HandshakeCase{"sameMajorOtherMinor", true, 1, 3, 7, "1.3.7", true},
                      HandshakeCase{"nextMajor", true, 2, 0, 0, "2.0.0", false},
                      HandshakeCase{"majorCutTo16Bits", true, 65537, 0, 0, "1.0.0", true},
                      HandshakeCase{"zeroMajor", true, 0, 2, 0, "0.2.0", false}),
    [](const auto &info) { return std::string(info.param.name); });

// Bytes that fail to parse are never answered, so the host gives up after 300 ms. The parse
// failure line waits in the queue and travels in the heartbeat's reply, and the server stays
// alive.
TEST_F(RunningRunner, HeartbeatLogsNothingOfItsOwnAndCarriesWhatWasQueued)
{
    // Bytes that do not parse get no reply; their line waits for the next one.
    EXPECT_FALSE(host.requestBytes(QByteArray("\xFF\xFF\xFF", 3), 300));
    const auto reply = host.control(40, corvane::CONTROL_HEARTBEAT);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->request_id(), 40u);
    EXPECT_TRUE(reply->success());
    EXPECT_TRUE(reply->error_message().empty());
    EXPECT_EQ(
        logLines(reply->async_messages()),
        (QList<LogLine>{serviceLine("handleMessage", "\"Failed to parse incoming message\"",
                                    QStringLiteral("Failed to parse incoming message"), kError)}));
    EXPECT_TRUE(host.client().isServerAlive());
}

// Raw request bytes the runner does not answer, and the needle and text of the error line each one
// queues.
struct UnansweredCase
{
    const char *name;
    QByteArray bytes;
    const char *needle;
    QString parts;
};

// A message holding a response rather than a request, with request ID 3; the runner sends no reply
// to it and logs its type as unknown.
corvane::CorvaneMessage withResponsePayload(bool inference)
{
    corvane::CorvaneMessage message;
    if (inference) {
        message.mutable_inference_response()->set_request_id(3);
    } else {
        message.mutable_control_response()->set_request_id(3);
    }
    return message;
}

// Converts a message to the raw QByteArray form that requestBytes and ControlBlockView::postLocked
// take.
QByteArray serialized(const corvane::CorvaneMessage &message)
{
    std::string bytes;
    message.SerializeToString(&bytes);
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

class RunnerUnansweredRequest : public RunningRunner,
                                public ::testing::WithParamInterface<UnansweredCase>
{
};

// For each kind in the table, exactly one line at error level arrives with the next answered
// request.
TEST_P(RunnerUnansweredRequest, GetsNoReplyAndItsCriticalLineTravelsInTheNextOne)
{
    // Nothing comes back, so the host's wait can only end by its own time-out.
    EXPECT_FALSE(host.requestBytes(GetParam().bytes, 300));
    const auto reply = host.control(41, corvane::CONTROL_HEARTBEAT);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->request_id(), 41u);
    EXPECT_EQ(logLines(reply->async_messages()),
              (QList<LogLine>{
                  serviceLine("handleMessage", GetParam().needle, GetParam().parts, kError)}));
}

// Requests that get no reply; each queues one critical line.
const QList<UnansweredCase> &unansweredKinds()
{
    // Built once and kept, because the flood tests pick kinds by index modulo the list's size and
    // must see the same order each time. The runner reports an unknown type by number; empty bytes
    // give type 0.
    static const QList<UnansweredCase> kinds{
        {"truncatedField", QByteArray("\x1a\x05\x08", 3), "\"Failed to parse incoming message\"",
         QStringLiteral("Failed to parse incoming message")},
        {"inferenceResponse", serialized(withResponsePayload(true)), "\"Unknown message type:\"",
         QStringLiteral("Unknown message type: 2")},
        {"controlResponse", serialized(withResponsePayload(false)), "\"Unknown message type:\"",
         QStringLiteral("Unknown message type: 4")},
        {"noPayload", QByteArray(), "\"Unknown message type:\"",
         QStringLiteral("Unknown message type: 0")},
    };
    return kinds;
}

INSTANTIATE_TEST_SUITE_P(Table, RunnerUnansweredRequest, ::testing::ValuesIn(unansweredKinds()),
                         [](const auto &info) { return std::string(info.param.name); });

// The parameter is the raw command number placed in the control request.
class RunnerUnknownCommand : public RunningRunner, public ::testing::WithParamInterface<int>
{
};

TEST_P(RunnerUnknownCommand, IsRefusedWithACriticalLine)
{
    // The command is refused: success is false with "Unknown command", and the number is logged as
    // given, negative values included.
    const auto reply = host.control(50, GetParam());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->request_id(), 50u);
    EXPECT_FALSE(reply->success());
    EXPECT_EQ(reply->error_message(), "Unknown command");
    EXPECT_EQ(logLines(reply->async_messages()),
              (QList<LogLine>{serviceLine(
                  "handleControlRequest", "\"Unknown control command:\"",
                  QStringLiteral("Unknown control command: %1").arg(GetParam()), kError)}));
}

// Neither a known command nor a valid enumerator: each value, including the negative one, is
// refused with a critical line.
INSTANTIATE_TEST_SUITE_P(Table, RunnerUnknownCommand, ::testing::Values(0, 7, 99, -3));

// The reply to a shutdown carries its "Received" line and nothing else; the process exits with 0
// only afterwards.
TEST_F(RunningRunner, ShutdownIsAnsweredFirstThenTheProcessExitsWithZero)
{
    const auto reply = host.control(60, corvane::CONTROL_SHUTDOWN);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->request_id(), 60u);
    EXPECT_TRUE(reply->success());
    EXPECT_EQ(logLines(reply->async_messages()),
              (QList<LogLine>{serviceLine("handleControlRequest", "\"Received CONTROL_SHUTDOWN\"",
                                          QStringLiteral("Received CONTROL_SHUTDOWN"))}));
    EXPECT_EQ(runner->waitForExit(), 0);

    // What was logged after the last reply is on the standard error stream instead.
    const QStringList err = runner->standardErrorLines();
    // Exactly these three lines and no others on standard error, in the order the shutdown runs.
    const QStringList expected{
        QStringLiteral("[Corvane] ") + serviceLine("requestShutdown", "\"Shutdown requested\"",
                                                   QStringLiteral("Shutdown requested"))
                                           .text,
        QStringLiteral("[Corvane] ") +
            serviceLine("run", "\"CorvaneService event loop ended with code:\"",
                        QStringLiteral("CorvaneService event loop ended with code: 0"))
                .text,
        QStringLiteral("[Corvane] ") + mainLine("\"Corvane exiting with code:\"",
                                                QStringLiteral("Corvane exiting with code: 0"))
                                           .text,
    };
    EXPECT_EQ(err, expected);
}

// The precision text is logged with escapes: 12000 control characters become 72000 characters,
// more than the 61440 bytes a reply's buffer holds. The line arrives cut down and marked "
// [truncated]". The request itself fails because no CONTROL_INIT came first.
TEST_F(RunningRunner, ALogLineTooLargeForAnyReplyArrivesShortened)
{
    // Each control character becomes six characters ("\u0001") in the logged precision.
    const std::string precision(12000, '\x01');
    corvane::CorvaneMessage message =
        runnertest::controlMessage(70, corvane::CONTROL_ENSURE_VOCODER);
    message.mutable_control_request()->set_vocoder_precision(precision);
    const auto reply = host.request(message);
    ASSERT_TRUE(reply);
    const corvane::ControlResponse &response = reply->control_response();
    EXPECT_EQ(response.request_id(), 70u);
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.error_message(), "Backend not initialized");
    ASSERT_EQ(response.async_messages_size(), 1);
    const std::string &text = response.async_messages(0).log().message();
    // The expected start of the line, up to and including the first escaped character.
    const QString head =
        serviceLine("handleControlRequest", "\"Received CONTROL_ENSURE_VOCODER, precision:\"",
                    QStringLiteral("Received CONTROL_ENSURE_VOCODER, precision: \"\\u0001"))
            .text;
    // Compared byte for byte over the head's UTF-8 length, since the text is cut at a byte count.
    EXPECT_EQ(QString::fromStdString(text.substr(0, head.toUtf8().size())), head);
    EXPECT_TRUE(QString::fromStdString(text).endsWith(QStringLiteral(" [truncated]")));
    EXPECT_LT(text.size(), 61440u);
    // Cut down, yet still more than half of what fits, so the shortening keeps most of the line.
    EXPECT_GT(text.size(), 30000u);

    // The service goes on.
    const auto next = host.control(71, corvane::CONTROL_HEARTBEAT);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->success());
}

// A runner under a stand-in parent that the test kills, with a connected, answered host.
class RunnerParentCheck : public ::testing::Test
{
protected:
    // Here the runner's parent is a separate process the test can kill, not this test process, so
    // the parent check can be triggered.
    void SetUp() override
    {
        sessionId = uniqueSessionId();
        runner = runnertest::startRunnerUnderParent({QStringLiteral("-s"), sessionId});
        ASSERT_TRUE(runner);
        ASSERT_TRUE(host.connect(sessionId, *runner));
        ASSERT_TRUE(host.control(1, corvane::CONTROL_HEARTBEAT));
    }

    QString sessionId;
    std::unique_ptr<RunnerProcess> runner;
    Host host;
};

TEST_F(RunnerParentCheck, ARunnerWhoseParentIsKilledExitsWithFourWithinAboutOneSecond)
{
    // Read before the kill, because the expected log line names the dead parent's ID.
    const pid_t parent = runner->parentPid();
    const auto killedAt = std::chrono::steady_clock::now();
    runner->killParent();
    const auto code = runner->waitForExit();
    const auto elapsed = std::chrono::steady_clock::now() - killedAt;
    // Exit code 4 is how the runner reports a vanished parent, unlike 0 for an ordinary shutdown.
    EXPECT_EQ(code, 4);
    // One check per second: a second and a little; bounded generously for loaded machines.
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));

    // Nothing carries the last lines to the host any more: they are on the error stream.
    const QStringList err = runner->standardErrorLines();
    const QString prefix = QStringLiteral("[Corvane] ");
    // The space before ")" is part of the runner's output; the exit code 0 of the event loop
    // differs from the process's 4.
    const QStringList expected{
        prefix + serviceLine("onCheckParentProcess", "\"Parent process (PID:\"",
                             QStringLiteral("Parent process (PID: %1 ) is no longer alive, "
                                            "shutting down")
                                 .arg(parent))
                     .text,
        prefix + serviceLine("requestShutdown", "\"Shutdown requested\"",
                             QStringLiteral("Shutdown requested"))
                     .text,
        prefix + serviceLine("run", "\"CorvaneService event loop ended with code:\"",
                             QStringLiteral("CorvaneService event loop ended with code: 0"))
                     .text,
        prefix + mainLine("\"Corvane exiting with code:\"",
                          QStringLiteral("Corvane exiting with code: 4"))
                     .text,
    };
    EXPECT_EQ(err, expected);
}

TEST_F(RunningRunner, TheShutdownFlagEndsTheRunnerWithoutTakingTheWaitingRequest)
{
    // Maps the session's control block directly, bypassing the host client, so the flag and the
    // request can be set under one lock.
    ControlBlockView block(sessionId);
    ASSERT_TRUE(block.isValid());
    const QByteArray request =
        serialized(runnertest::controlMessage(80, corvane::CONTROL_HEARTBEAT));
    // The mutex is held while both are written, so the runner never sees the request without the
    // flag.
    block->mutex.lock();
    // The flag before the request: a runner that sees the request also sees the flag.
    block->shutdownFlag.store(true);
    block.postLocked(request);
    block->mutex.unlock();

    EXPECT_EQ(runner->waitForExit(), 0);
    // The request stays posted and unanswered: requestReady is still set, no response was raised,
    // and the buffer still holds the request bytes.
    EXPECT_TRUE(block->requestReady.load());
    EXPECT_FALSE(block->responseReady.load());
    EXPECT_EQ(block.buffer(), request);

    const QString prefix = QStringLiteral("[Corvane] ");
    EXPECT_EQ(
        runner->standardErrorLines(),
        (QStringList{
            prefix + serviceLine("onPollIPC", "\"Shutdown flag detected in shared memory\"",
                                 QStringLiteral("Shutdown flag detected in shared memory"))
                         .text,
            prefix + serviceLine("requestShutdown", "\"Shutdown requested\"",
                                 QStringLiteral("Shutdown requested"))
                         .text,
            prefix + serviceLine("run", "\"CorvaneService event loop ended with code:\"",
                                 QStringLiteral("CorvaneService event loop ended with code: 0"))
                         .text,
            prefix + mainLine("\"Corvane exiting with code:\"",
                              QStringLiteral("Corvane exiting with code: 0"))
                         .text,
        }));
}

// The lock is taken here and released only after the runner has ended, so the runner finds it held
// for its whole shutdown path.
TEST_F(RunnerParentCheck, ARunnerWhoseHostDiedHoldingTheChannelLockStillExitsWithFour)
{
    // The parent is the host: it dies with a request posted and the lock taken, and nothing
    // will ever release the lock.
    ControlBlockView block(sessionId);
    ASSERT_TRUE(block.isValid());
    block->mutex.lock();
    block.postLocked(serialized(runnertest::controlMessage(2, corvane::CONTROL_HEARTBEAT)));
    const auto killedAt = std::chrono::steady_clock::now();
    runner->killParent();

    const auto code = runner->waitForExit();
    const auto elapsed = std::chrono::steady_clock::now() - killedAt;
    block->mutex.unlock();
    EXPECT_EQ(code, 4);
    // Each poll tick may now wait its bounded second for the lock before the parent check runs.
    EXPECT_LT(elapsed, std::chrono::milliseconds(6000));
    const QStringList err = runner->standardErrorLines();
    ASSERT_FALSE(err.isEmpty());
    // At least one failed wait for the lock is reported, and the exit code is still 4.
    EXPECT_FALSE(err.filter(QStringLiteral("IPC error waiting for request:")).isEmpty());
    EXPECT_EQ(err.last(), QStringLiteral("[Corvane] ") +
                              mainLine("\"Corvane exiting with code:\"",
                                       QStringLiteral("Corvane exiting with code: 4"))
                                  .text);
}

// The runner inherits this process's disposition of `signo` for the scope: the default, as a
// host that does not ignore it passes on. (A shell's background job ignores SIGINT, and the
// runner would keep that on purpose.)
class DefaultDisposition
{
public:
    // Saves the inherited action in m_previous and installs the default; the zeroed struct gives
    // an empty mask and no flags.
    explicit DefaultDisposition(int signo) : m_signo(signo)
    {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        ::sigaction(signo, &action, &m_previous);
    }
    // Restores the saved action, so later tests inherit this process's disposition again; copying
    // is deleted so it is restored only once.
    ~DefaultDisposition() { ::sigaction(m_signo, &m_previous, nullptr); }
    DefaultDisposition(const DefaultDisposition &) = delete;
    DefaultDisposition &operator=(const DefaultDisposition &) = delete;

private:
    int m_signo;
    struct sigaction m_previous = {};
};

// The parameter is the signal sent to the runner.
class RunnerTerminationSignal : public ::testing::TestWithParam<int>
{
};

// POSIX names outlive their holders: without the runner closing its channel first, each of
// these endings left the session's four names (and up to 64 MiB of pool pages) in /dev/shm.
TEST_P(RunnerTerminationSignal, ClosesTheChannelFirstAndThenEndsByThatSignal)
{
    const int signo = GetParam();
    // Runners started in this scope inherit the default action for `signo`, not one this process
    // may have inherited.
    const DefaultDisposition asAHostPassesItOn(signo);
    const QString sessionId = uniqueSessionId();
    auto runner = runnertest::startRunner({QStringLiteral("--session-id"), sessionId});
    ASSERT_TRUE(runner);
    {
        Host host;
        ASSERT_TRUE(host.connect(sessionId, *runner));
        ASSERT_TRUE(host.control(1, corvane::CONTROL_HEARTBEAT));
    }  // the host has let go: the runner alone holds the session's objects
    ASSERT_EQ(runnertest::sessionNamesPresent(sessionId).size(), 4);

    runner->sendSignal(signo);
    // A process ended by a signal is reported as 128 plus the signal number, e.g. 143 for SIGTERM.
    EXPECT_EQ(runner->waitForExit(), 128 + signo);  // the status a host sees is unchanged
    // All four names are gone, so the runner removed them before ending.
    EXPECT_EQ(runnertest::sessionNamesPresent(sessionId), QStringList{});

    const QStringList err = runner->standardErrorLines();
    const QString prefix = QStringLiteral("[Corvane] ");
    // The signal is first logged and handled as a shutdown, and only then does `main` end the
    // process by that same signal.
    const QStringList expected{
        prefix + mainLine("<< \"Termination signal received:\"",
                          QStringLiteral("Termination signal received: %1").arg(signo))
                     .text,
        prefix + serviceLine("requestShutdown", "\"Shutdown requested\"",
                             QStringLiteral("Shutdown requested"))
                     .text,
        prefix + serviceLine("run", "\"CorvaneService event loop ended with code:\"",
                             QStringLiteral("CorvaneService event loop ended with code: 0"))
                     .text,
        prefix + mainLine("\"Corvane ending on signal:\"",
                          QStringLiteral("Corvane ending on signal: %1").arg(signo))
                     .text,
    };
    EXPECT_EQ(err, expected);
}

INSTANTIATE_TEST_SUITE_P(EachSignal, RunnerTerminationSignal,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             // sigabbrev_np gives the name without "SIG", so the cases are named
                             // TERM, INT and HUP.
                             return std::string(sigabbrev_np(info.param));
                         });

// Before its channel exists the runner has nothing to remove: a termination signal still ends
// it at once, by that signal, even while start-up is stuck.
TEST(RunnerStartupHeld, ATerminationSignalEndsTheRunnerAtOnceBeforeTheChannelExists)
{
    // SIGTERM must reach the runner with its default action so that it can end the process at
    // once.
    const DefaultDisposition asAHostPassesItOn(SIGTERM);
    runnertest::StartupHold hold;
    const QString sessionId = uniqueSessionId();
    std::unique_ptr<RunnerProcess> runner;
    {
        // The hold is armed only while this runner starts, so only its start-up is held.
        const auto armed = hold.armed();
        runner = runnertest::startRunner({QStringLiteral("--session-id"), sessionId});
    }
    ASSERT_TRUE(runner);
    ASSERT_TRUE(hold.waitUntilHeld());

    runner->sendSignal(SIGTERM);
    EXPECT_EQ(runner->waitForExit(), 128 + SIGTERM);  // still held: nothing let it go on
    // With no channel yet there is nothing in /dev/shm to remove, and none remains.
    EXPECT_EQ(runnertest::sessionNamesPresent(sessionId), QStringList{});
}

// The parent is recorded as `main` begins, before start-up (the application object, crash
// reporting, the command line) that may take its time. A parent that dies meanwhile leaves
// the runner adopted (here by this test process, a subreaper); it used to take the adopter
// for its parent, never saw it go and ran on forever.
TEST(RunnerStartupHeld, AParentThatDiesDuringStartUpIsSeenGoneAndTheRunnerExitsWithFour)
{
    runnertest::StartupHold hold;
    const QString sessionId = uniqueSessionId();
    std::unique_ptr<RunnerProcess> runner;
    {
        const auto armed = hold.armed();
        runner = runnertest::startRunnerUnderParent({QStringLiteral("-s"), sessionId});
    }
    ASSERT_TRUE(runner);
    ASSERT_TRUE(hold.waitUntilHeld());
    // Read before the kill; once the parent is dead, the expected log line can only name it from
    // here.
    const pid_t parent = runner->parentPid();
    runner->killParent();
    // Released only after the kill, so the parent is already gone when start-up continues.
    hold.release();

    EXPECT_EQ(runner->waitForExit(), 4);
    const QStringList err = runner->standardErrorLines();
    const QString prefix = QStringLiteral("[Corvane] ");
    EXPECT_TRUE(
        err.contains(prefix + serviceLine("onCheckParentProcess", "\"Parent process (PID:\"",
                                          QStringLiteral("Parent process (PID: %1 ) is no "
                                                         "longer alive, shutting down")
                                              .arg(parent))
                                  .text))
        << err.join(QLatin1Char('\n')).toStdString();
    // QList::value returns an empty string for an index out of range, so an empty error stream
    // fails this comparison rather than crashing.
    EXPECT_EQ(err.value(err.size() - 1),
              prefix + mainLine("\"Corvane exiting with code:\"",
                                QStringLiteral("Corvane exiting with code: 4"))
                           .text);
    // Although the runner exits through its parent check, the session's names are all removed.
    EXPECT_EQ(runnertest::sessionNamesPresent(sessionId), QStringList{});
}

// Tensors through the pool and the generated models: the pitch model computes 2 * mel + 0.5,
// the fp32 vocoder mel + 4 * pulse + 16 * in + 64 * noise.
TEST_F(RunningRunner, ServesTheModelsThroughThePool)
{
    // Loads the backend; the models below cannot run without it.
    const auto init = host.control(90, corvane::CONTROL_INIT);
    ASSERT_TRUE(init);
    ASSERT_TRUE(init->success()) << init->error_message();
    // Only the text of each line is kept, enough to search for the backend's success line.
    const QStringList initLines = [&] {
        QStringList texts;
        for (const LogLine &line : logLines(init->async_messages())) {
            texts.append(line.text);
        }
        return texts;
    }();
    EXPECT_FALSE(
        initLines.filter(QStringLiteral("] ONNX backend initialized successfully")).isEmpty())
        << initLines.join('\n').toStdString();

    corvane::CorvaneIPCClient &client = host.client();
    const QList<float> mel{0.0f, 1.0f, -2.0f, 3.5f};
    // Four floats take 16 bytes; the allocation's offset is what the request names.
    const corvane::TensorAllocation melAt = client.allocateRequestTensor(16);
    client.writeRequestTensor(melAt, mel.constData(), mel.size());
    corvane::CorvaneMessage pitch;
    pitch.mutable_inference_request()->set_request_id(91);
    pitch.mutable_inference_request()->set_method(corvane::INFERENCE_MEL2PITCH);
    auto *pitchInput = pitch.mutable_inference_request()->add_inputs()->mutable_tensor();
    pitchInput->set_offset(melAt.offset);
    pitchInput->set_byte_size(16);
    pitchInput->add_shape(1);
    pitchInput->add_shape(4);
    const auto pitchReply = host.request(pitch);
    ASSERT_TRUE(pitchReply && pitchReply->has_inference_response());
    const corvane::InferenceResponse &f0 = pitchReply->inference_response();
    ASSERT_TRUE(f0.success()) << f0.error_message();
    EXPECT_EQ(f0.output().byte_size(), 16u);
    QList<float> f0Values(4);
    // Built from the reply's offset and size, with its flag set to true, so readResponseTensor can
    // read the output.
    corvane::TensorAllocation f0At{f0.output().offset(), f0.output().byte_size(), true};
    client.readResponseTensor(f0At, f0Values.data(), f0Values.size());
    // 2 * mel + 0.5 for 0, 1, -2 and 3.5 gives 0.5, 2.5, -3.5 and 7.5.
    EXPECT_EQ(f0Values, (QList<float>{0.5f, 2.5f, -3.5f, 7.5f}));

    // The vocoder must be made ready at fp32 before its inference request.
    const auto precision = [&] {
        corvane::CorvaneMessage message =
            runnertest::controlMessage(92, corvane::CONTROL_ENSURE_VOCODER);
        message.mutable_control_request()->set_vocoder_precision("fp32");
        return host.request(message);
    }();
    ASSERT_TRUE(precision && precision->control_response().success());

    // Inputs by position: mel, pulse, noise, in.
    const QList<QList<float>> inputs{{1.0f, 2.0f}, {0.5f, 0.25f}, {0.125f, 0.0f}, {1.0f, -1.0f}};
    corvane::CorvaneMessage vocoder;
    vocoder.mutable_inference_request()->set_request_id(93);
    vocoder.mutable_inference_request()->set_method(corvane::INFERENCE_VOCODER);
    for (const QList<float> &values : inputs) {
        // Each input is two floats, 8 bytes, in its own request allocation.
        const corvane::TensorAllocation at = client.allocateRequestTensor(8);
        client.writeRequestTensor(at, values.constData(), values.size());
        auto *input = vocoder.mutable_inference_request()->add_inputs();
        // Inputs are matched by position only, so any name will do.
        input->set_name("names are not read");
        input->mutable_tensor()->set_offset(at.offset);
        input->mutable_tensor()->set_byte_size(8);
        input->mutable_tensor()->add_shape(2);
    }
    const auto audioReply = host.request(vocoder);
    ASSERT_TRUE(audioReply && audioReply->has_inference_response());
    const corvane::InferenceResponse &audio = audioReply->inference_response();
    ASSERT_TRUE(audio.success()) << audio.error_message();
    QList<float> audioValues(2);
    corvane::TensorAllocation audioAt{audio.output().offset(), audio.output().byte_size(), true};
    client.readResponseTensor(audioAt, audioValues.data(), audioValues.size());
    // mel + 4 pulse + 64 noise + 16 in
    EXPECT_EQ(audioValues, (QList<float>{1.0f + 2.0f + 8.0f + 16.0f, 2.0f + 1.0f + 0.0f - 16.0f}));

    // Releases the model sessions; the runner keeps running.
    const auto release = host.control(94, corvane::CONTROL_RELEASE_SESSIONS);
    ASSERT_TRUE(release);
    EXPECT_TRUE(release->success());
}

// Posts `request` straight into the control block and waits until the runner has taken it,
// without waiting for a reply (these requests get none).
::testing::AssertionResult postUnanswered(ControlBlockView &block, const QByteArray &request)
{
    // Writes under the block's mutex, then polls every millisecond until the runner clears
    // requestReady, which shows it has taken the request. It fails after kPatienceMs. A later post
    // cannot overwrite an untaken one.
    block->mutex.lock();
    block.postLocked(request);
    block->mutex.unlock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (block->requestReady.load()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return ::testing::AssertionFailure() << "the runner did not take the request";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionSuccess();
}

LogLine unansweredLine(int request)
{
    // Posts cycle through the kinds, so request i queues the line of kind i modulo the list's
    // size; with four kinds, request 6 gives "controlResponse".
    const UnansweredCase &kind = unansweredKinds()[request % unansweredKinds().size()];
    return serviceLine("handleMessage", kind.needle, kind.parts, kError);
}

TEST_F(RunningRunner, AFloodOfUnansweredRequestsLeavesTheNewestLinesAndOneLineCountingTheRest)
{
    // Three times the queue bound: twice the bound of lines must be dropped.
    constexpr int kBound = corvane::kMaxQueuedAsyncMessages;
    constexpr int kRequests = 3 * kBound;
    ControlBlockView block(sessionId);
    ASSERT_TRUE(block.isValid());
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(postUnanswered(block, unansweredKinds()[i % unansweredKinds().size()].bytes))
            << i;
    }

    QList<LogLine> delivered;
    // Heartbeats drain the queue; the first empty reply shows everything has been delivered, and
    // ten are more than enough.
    for (quint64 id = 100; id < 110; ++id) {
        const auto reply = host.control(id, corvane::CONTROL_HEARTBEAT);
        ASSERT_TRUE(reply) << whyTheRunnerEnded();
        if (reply->async_messages().empty()) {
            break;
        }
        delivered += logLines(reply->async_messages());
    }

    // The bound's worth of the newest lines, in order, behind the line that counts the others.
    ASSERT_EQ(delivered.size(), kBound + 1);
    static const QRegularExpression notice(
        QStringLiteral("^\\[DravikLoggerRunner:DravikLoggerRunner::takePendingMessages:\\d+\\] "
                       "Dropped (\\d+) log messages: "));
    const QRegularExpressionMatch match = notice.match(delivered[0].text);
    ASSERT_TRUE(match.hasMatch()) << delivered[0].text.toStdString();
    EXPECT_EQ(match.captured(1).toInt(), kRequests - kBound);
    EXPECT_EQ(delivered[0].level, kWarning);
    QList<LogLine> expected;
    for (int i = kRequests - kBound; i < kRequests; ++i) {
        expected.append(unansweredLine(i));
    }
    EXPECT_EQ(delivered.mid(1), expected);
    // The flood leaves the runner running and serving.
    EXPECT_TRUE(runner->isRunning());
}

TEST_F(RunningRunner, LinesHeldBackForSizeReachTheErrorStreamAtExit)
{
    // Twenty short lines queue, then a line too large to ride with them.
    constexpr int kUnanswered = 20;
    ControlBlockView block(sessionId);
    ASSERT_TRUE(block.isValid());
    for (int i = 0; i < kUnanswered; ++i) {
        ASSERT_TRUE(postUnanswered(block, unansweredKinds()[0].bytes)) << i;
    }
    // Its line nearly fills a reply on its own, so it cannot travel behind the twenty lines.
    corvane::CorvaneMessage ensure =
        runnertest::controlMessage(110, corvane::CONTROL_ENSURE_VOCODER);
    // Its logged line is about 72000 escaped characters before shortening, so it cannot join the
    // queued lines in one reply.
    ensure.mutable_control_request()->set_vocoder_precision(std::string(12000, '\x01'));
    const auto ensured = host.request(ensure);
    ASSERT_TRUE(ensured && ensured->has_control_response());
    // This reply carries only the twenty earlier lines; the request's own line is held for the
    // next reply.
    EXPECT_EQ(logLines(ensured->control_response().async_messages()),
              QList<LogLine>(kUnanswered, unansweredLine(0)));

    for (int i = 0; i < kUnanswered; ++i) {
        ASSERT_TRUE(postUnanswered(block, unansweredKinds()[0].bytes)) << i;
    }
    // The held-back line first, then as many of the next twenty as still fit.
    const auto bye = host.control(111, corvane::CONTROL_SHUTDOWN);
    ASSERT_TRUE(bye);
    EXPECT_TRUE(bye->success());
    const QList<LogLine> carried = logLines(bye->async_messages());
    ASSERT_FALSE(carried.isEmpty());
    EXPECT_TRUE(carried[0].text.contains(QStringLiteral("Received CONTROL_ENSURE_VOCODER")));
    const QList<LogLine> followers = carried.mid(1);
    // Fewer than twenty follow, because the held-back line takes most of the reply's room.
    ASSERT_LT(followers.size(), kUnanswered);
    EXPECT_EQ(followers, QList<LogLine>(followers.size(), unansweredLine(0)));
    EXPECT_EQ(runner->waitForExit(), 0);

    // The rest of the twenty and the shutdown's own line were held back; no reply followed.
    const QString prefix = QStringLiteral("[Corvane] ");
    // The lines that did not fit, in queue order, followed by everything the shutdown logged; none
    // of them got a reply.
    QStringList expected(kUnanswered - followers.size(), prefix + unansweredLine(0).text);
    expected << prefix + serviceLine("handleControlRequest", "\"Received CONTROL_SHUTDOWN\"",
                                     QStringLiteral("Received CONTROL_SHUTDOWN"))
                             .text
             << prefix + serviceLine("requestShutdown", "\"Shutdown requested\"",
                                     QStringLiteral("Shutdown requested"))
                             .text
             << prefix + serviceLine("run", "\"CorvaneService event loop ended with code:\"",
                                     QStringLiteral("CorvaneService event loop ended with code: 0"))
                             .text
             << prefix + mainLine("\"Corvane exiting with code:\"",
                                  QStringLiteral("Corvane exiting with code: 0"))
                             .text;
    EXPECT_EQ(runner->standardErrorLines(), expected);
}

}  // namespace
