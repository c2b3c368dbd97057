// The host simulator against the real runner with the tiny models: the library's scenario, and
// the corvane-host program as a user runs it.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include <boost/interprocess/exceptions.hpp>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "E2ESupport.h"
#include "Foundation/Platform/NamedEvent.h"
#include "Foundation/Platform/SharedMemorySegment.h"
#include "LogCapture.h"
#include "Scenario.h"

using namespace corvanehost;

namespace {

// Runs the whole tiny-model scenario against the build's runner, then checks the step names and
// their order, the vocoder samples computed independently from the inputs, and both the step log
// and the summary table the scenario prints.
TEST(HostSimulator, ScenarioRunsEveryStepAndTheAudioFollowsFromTheInputs)
{
    auto session = e2e::launchTinySession();
    ASSERT_NE(session, nullptr);
    QString printed;
    QTextStream out(&printed);
    const qint64 frames = 64;
    const ScenarioResult result = runScenario(*session, ScenarioShapes::tiny(frames), out);

    // The ten steps in the order runScenario must send them; the vocoder runs once at each
    // precision, each after its own CONTROL_ENSURE_VOCODER.
    const QStringList expectedSteps = {"CONTROL_VERSION_HANDSHAKE 1.0.0",
                                       "CONTROL_INIT",
                                       "INFERENCE_DCAE",
                                       "INFERENCE_MEL2PITCH",
                                       "CONTROL_ENSURE_VOCODER fp32",
                                       "INFERENCE_VOCODER (fp32)",
                                       "CONTROL_ENSURE_VOCODER fp16",
                                       "INFERENCE_VOCODER (fp16)",
                                       "CONTROL_RELEASE_SESSIONS",
                                       "CONTROL_SHUTDOWN"};
    QStringList steps;
    for (const ScenarioStep &step : result.steps) {
        steps.append(step.name);
        // Delivered means the transport worked and success means the runner accepted the request,
        // so each step must show both.
        EXPECT_TRUE(step.reply.delivered && step.reply.success)
            << step.name.toStdString() << ": " << step.reply.error.toStdString();
    }
    EXPECT_EQ(steps, expectedSteps);
    EXPECT_TRUE(result.runnerEnded);
    EXPECT_EQ(result.runnerExitCode, 0);
    EXPECT_TRUE(result.allSucceeded());

    // The decoder's output is the vocoder's mel; the excitation is the scenario's own.
    const QList<float> codes = seededNoise(frames, 7, 1.0f);
    const QList<float> pulse = pulseTrain(frames, 200);
    const QList<float> noise = seededNoise(frames, 3, 0.1f);
    const QList<float> in = sine(frames, 220.0 / 24000.0, 0.1f);
    ASSERT_EQ(result.vocoderFp32.size(), frames);
    ASSERT_EQ(result.vocoderFp16.size(), frames);
    for (qint64 i = 0; i < frames; ++i) {
        // The mel the vocoder saw is the decoder's output, the codes rounded to half precision, so
        // the same rounding is applied before the weighted excitation is added.
        const float mel = e2e::roundTripHalf(codes[i]);
        const float expected = mel + 4.0f * pulse[i] + 16.0f * in[i] + 64.0f * noise[i];
        EXPECT_FLOAT_EQ(result.vocoderFp32[i], expected) << "sample " << i;
        // The fp16 model sums in half precision.
        EXPECT_NEAR(result.vocoderFp16[i], expected + 0.5f, 0.07f) << "sample " << i;
    }
    // Each step was printed with what came back, including the runner's log lines.
    EXPECT_TRUE(printed.contains("[2] CONTROL_INIT -> success")) << printed.toStdString();
    EXPECT_TRUE(printed.contains("Received CONTROL_INIT")) << printed.toStdString();
    EXPECT_TRUE(printed.contains("output [1, 1, 64]")) << printed.toStdString();

    QString table;
    QTextStream tableOut(&table);
    printTable(result, tableOut);
    // Two lines besides the rows, plus one row per step: 12 line breaks for the ten steps.
    EXPECT_EQ(table.count('\n'), 2 + expectedSteps.size());
    QStringList row;
    for (const QString &line : table.split('\n')) {
        // Only the fp16 vocoder's row holds this text (the ensure step reads
        // "CONTROL_ENSURE_VOCODER fp16"), so row collects one line's cells; a second match would
        // push the count past six.
        if (line.contains("INFERENCE_VOCODER (fp16)")) {
            for (const QString &cell : line.split('|')) {
                row.append(cell.trimmed());
            }
        }
    }
    ASSERT_EQ(row.size(), 6) << table.toStdString();
    // Cell 0 is the 1-based step number, 8 for the fp16 vocoder, whose reply is steps[7]; cell 5
    // must equal that reply's log line count.
    EXPECT_EQ(row[0], "8");
    EXPECT_EQ(row[2], "success");
    EXPECT_EQ(row[3], "[1, 1, 64]");
    EXPECT_EQ(row[5], QString::number(result.steps[7].reply.logs.size()));
}

TEST(HostSimulator, ProgramPrintsTheSessionAndWritesTheAudio)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess host;
    // Runs the corvane-host program from bin/ as a user would, with tiny models, 32 frames and
    // float WAV output into a temporary folder.
    host.setProgram(QDir(e2e::binDir()).filePath("corvane-host"));
    host.setArguments({"--runner", e2e::runnerPath(), "--models", "tiny", "--frames", "32",
                       "--wav-dir", dir.path(), "--wav-format", "float"});
    host.start();
    ASSERT_TRUE(host.waitForFinished(120000)) << "corvane-host did not finish";
    const QString out = QString::fromUtf8(host.readAllStandardOutput());
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0) << out.toStdString()
                                  << QString::fromUtf8(host.readAllStandardError()).toStdString();
    EXPECT_TRUE(out.contains("Runner ended with exit code 0")) << out.toStdString();
    EXPECT_TRUE(out.contains("Session complete.")) << out.toStdString();

    for (const char *name : {"vocoder_fp32.wav", "vocoder_fp16.wav"}) {
        QFile wav(QDir(dir.path()).filePath(name));
        ASSERT_TRUE(wav.open(QIODevice::ReadOnly)) << name;
        const QByteArray bytes = wav.readAll();
        EXPECT_TRUE(out.contains(wav.fileName())) << "the program says where " << name << " went";
        // Float samples: a 58-byte header, then 32 frames of 4 bytes.
        ASSERT_EQ(bytes.size(), 58 + 32 * 4) << name;
        EXPECT_EQ(bytes.left(4), "RIFF");
        // Bytes 24 to 27 of a WAV header hold the sample rate as a little-endian 32-bit value.
        EXPECT_EQ(qFromLittleEndian<quint32>(bytes.constData() + 24), 24000u);
    }
}

// Which of the session's four names can still be opened.
QStringList namesLeft(const QString &sessionId)
{
    QStringList left;
    for (const std::string &name :
         {corvane::controlSegmentName(sessionId), corvane::poolSegmentName(sessionId)}) {
        // SharedMemorySegment::open reports a missing segment by throwing interprocess_exception,
        // so only a segment that opens is counted.
        try {
            platform::SharedMemorySegment::open(name);
            left.append(QString::fromStdString(name));
        } catch (const boost::interprocess::interprocess_exception &) {
        }
    }
    for (const QString &name :
         {corvane::requestEventName(sessionId), corvane::responseEventName(sessionId)}) {
        int error = 0;
        // An event that cannot be opened must be missing (ENOENT); any other error fails the test
        // instead of passing as a removed name.
        if (platform::NamedEvent::open(name.toStdString(), &error)) {
            left.append(name);
        } else {
            EXPECT_EQ(error, ENOENT) << name.toStdString();
        }
    }
    return left;
}

TEST(HostSimulator, SessionLeavesNothingBehindHoweverItEnds)
{
    // Both ways a session can end: after an orderly CONTROL_SHUTDOWN, and with the runner still
    // running when the HostSession is destroyed.
    for (const bool orderly : {true, false}) {
        SCOPED_TRACE(orderly ? "after CONTROL_SHUTDOWN" : "runner still running");
        auto session = e2e::launchTinySession();
        ASSERT_NE(session, nullptr);
        const QString sessionId = session->runner().sessionId();
        // All four names must exist first; otherwise an empty list afterwards would prove nothing.
        EXPECT_EQ(namesLeft(sessionId).size(), 4) << "the channel exists while the session runs";
        if (orderly) {
            int exitCode = -1;
            ASSERT_TRUE(session->shutdown(10000, &exitCode));
            EXPECT_EQ(exitCode, 0);
        }
        // Destroying the session must remove the names in both cases; the check right after allows
        // no delay.
        session.reset();
        EXPECT_EQ(namesLeft(sessionId), QStringList());
    }
}

TEST(HostSimulator, RunnerThatDiesIsReportedNotWaitedFor)
{
    auto session = e2e::launchTinySession();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->control(corvane::CONTROL_HEARTBEAT).success);
    session->runner().sendSignal(SIGKILL);
    // The test expects waitForExit to report a death by signal as 128 plus the signal number.
    EXPECT_EQ(session->runner().waitForExit(10000), 128 + SIGKILL);

    // The capture is set up before the request so the session's report of the dead runner lands in
    // it.
    testsupport::LogCapture log;
    // The request must come back undelivered with a transport error instead of waiting for a reply
    // that cannot come.
    const Reply reply = session->infer(corvane::INFERENCE_MEL2PITCH, {{{1.0f}, {1}, "mel"}});
    EXPECT_FALSE(reply.delivered);
    EXPECT_FALSE(reply.transportError.isEmpty());
    EXPECT_TRUE(log.texts().join('\n').contains("Corvane process died during request"))
        << log.texts().join('\n').toStdString();
}

// A reply whose request id is not the one sent is another request's (late) reply: the library
// never takes it as this request's answer, whatever kind of request it is.
TEST(HostSimulator, AcceptsOnlyTheReplyToTheRequestItSent)
{
    HostSession::Options options;
    // The peer's reply is steered by the text each request carries: "answer-as:N" makes it answer
    // with request id N, "plain" gives an ordinary reply.
    options.runnerPath = QDir(e2e::binDir()).filePath("corvane_ipc_peer");  // answers as told
    QString error;
    auto session = HostSession::launch(options, &error);
    ASSERT_NE(session, nullptr) << error.toStdString();
    struct Case
    {
        const char *what;
        std::function<Reply(const QString &how)> send;
    };
    const Case cases[] = {
        {"control",
         [&](const QString &how) { return session->control(corvane::CONTROL_HEARTBEAT, how); }},
        {"inference",
         [&](const QString &how) {
             return session->infer(corvane::INFERENCE_DCAE, {{{1.0f, 2.0f}, {2}, how}});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // nextRequestId is the id the coming request will carry, so sent - 1 is the id of the one
        // before it, as a late reply would have.
        const quint64 sent = session->nextRequestId();
        const Reply stale = c.send(QStringLiteral("answer-as:%1").arg(sent - 1));
        EXPECT_FALSE(stale.delivered);
        EXPECT_FALSE(stale.success);
        EXPECT_TRUE(stale.output.isEmpty());
        EXPECT_EQ(stale.transportError,
                  QStringLiteral("the reply answers request %1, not this request %2 (a late reply)")
                      .arg(sent - 1)
                      .arg(sent));
        // An ordinary request straight after shows the rejected reply left the session usable and
        // its ids in step.
        const Reply own = c.send(QStringLiteral("plain"));
        EXPECT_TRUE(own.delivered) << own.transportError.toStdString();
        EXPECT_TRUE(own.success);
    }
    // Raw bytes that hold a request are held to its id too.
    corvane::CorvaneMessage raw;
    raw.mutable_control_request()->set_request_id(77);
    raw.mutable_control_request()->set_vocoder_precision("answer-as:76");
    const std::string bytes = raw.SerializeAsString();
    const Reply rawStale = session->sendBytes(QByteArray(bytes.data(), qsizetype(bytes.size())),
                                              corvane::CorvaneMessage::kControlResponse);
    EXPECT_FALSE(rawStale.delivered);
    EXPECT_TRUE(rawStale.transportError.contains("answers request 76"))
        << rawStale.transportError.toStdString();
    int exitCode = -1;
    ASSERT_TRUE(session->shutdown(10000, &exitCode));
    EXPECT_EQ(exitCode, 0);
}

TEST(HostSimulator, ReportsARunnerThatCannotStart)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    HostSession::Options options;
    // A path inside a fresh temporary folder cannot exist yet; the error must name it.
    options.runnerPath = dir.filePath("no-such-runner");
    QString error;
    EXPECT_EQ(HostSession::launch(options, &error), nullptr);
    EXPECT_TRUE(error.contains("no-such-runner")) << error.toStdString();

    // A program that ends at once never creates the channel.
    options.runnerPath = "/bin/true";
    // Launch must notice the early exit and report it with its code rather than wait for the
    // channel.
    error.clear();
    EXPECT_EQ(HostSession::launch(options, &error), nullptr);
    EXPECT_TRUE(error.contains("exit code 0")) << error.toStdString();
}

}  // namespace
