// The real runner, crashed from outside while it serves a session, reports like any crash:
// the report line, exit code 3 and a dump LLDB opens.

#include <signal.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "RunnerTestSupport.h"

namespace {

using runnertest::Host;
using runnertest::RunnerProcess;

constexpr int kLldbTimeoutMs = 180000;

TEST(RunnerCrash, SegvWhileServingLeavesTheReportLineExitCodeThreeAndADump)
{
    // The runner inherits this test's private XDG_DATA_HOME: its crash folder lands there.
    const QString crashFolder =
        qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Varnholt/Corvane/Crash");
    ASSERT_TRUE(crashFolder.startsWith(QDir::tempPath()));

    const QString sessionId = runnertest::uniqueSessionId();
    auto runner = runnertest::startRunner({QStringLiteral("--session-id"), sessionId});
    ASSERT_TRUE(runner);
    Host host;
    ASSERT_TRUE(host.connect(sessionId, *runner));
    const auto reply = host.control(1, corvane::CONTROL_HEARTBEAT);
    ASSERT_TRUE(reply.has_value());
    // The first reply carries the start-up lines, crash reporting's among them.
    bool announced = false;
    for (const runnertest::LogLine &line : runnertest::logLines(reply->async_messages())) {
        announced =
            announced ||
            line.text.endsWith(
                QStringLiteral("] Breakpad initialized, crash dumps will be saved to: \"%1\"")
                    .arg(crashFolder));
    }
    EXPECT_TRUE(announced);

    ASSERT_EQ(::kill(runner->pid(), SIGSEGV), 0);
    const auto exitCode = runner->waitForExit();
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, 3);

    const QRegularExpression report(
        QStringLiteral(
            "^\\[Corvane\\] Crash dump generated: (%1/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
            "[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.dmp)$")
            .arg(QRegularExpression::escape(crashFolder)));
    QString dump;
    for (const QString &line : runner->standardErrorLines()) {
        const auto match = report.match(line);
        if (match.hasMatch()) {
            EXPECT_TRUE(dump.isEmpty()) << "more than one report line";
            dump = match.captured(1);
        }
    }
    ASSERT_FALSE(dump.isEmpty()) << runner->standardErrorLines().join('\n').toStdString();
    ASSERT_TRUE(QFile::exists(dump));

    QProcess lldb;
    lldb.setProcessChannelMode(QProcess::MergedChannels);
    lldb.start(QStringLiteral(CORVANE_LLDB),
               {QStringLiteral("--batch"), QStringLiteral("-o"), QStringLiteral("thread backtrace"),
                QStringLiteral("--core"), dump,
                qEnvironmentVariable("CORVANE_TEST_BIN_DIR") + QStringLiteral("/Corvane")});
    ASSERT_TRUE(lldb.waitForFinished(kLldbTimeoutMs));
    const QString backtrace = QString::fromUtf8(lldb.readAll());
    EXPECT_TRUE(backtrace.contains(QStringLiteral("stop reason = signal SIGSEGV")))
        << backtrace.toStdString();
    EXPECT_TRUE(backtrace.contains(QStringLiteral("Corvane`main"))) << backtrace.toStdString();
    QFile::remove(dump);
}

TEST(RunnerCrash, StartWithoutSessionIdMakesTheCrashFolderAndRemovesItAgain)
{
    const QString appFolder =
        qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Varnholt/Corvane");
    ASSERT_TRUE(appFolder.startsWith(QDir::tempPath()));
    ASSERT_FALSE(QFileInfo::exists(appFolder));

    auto runner = runnertest::startRunner({});
    ASSERT_TRUE(runner);
    const auto exitCode = runner->waitForExit();
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, 1);
    // The folder above it was made along with the crash folder; the crash folder, empty, went.
    EXPECT_TRUE(QFileInfo(appFolder).isDir());
    EXPECT_FALSE(QFileInfo::exists(appFolder + QStringLiteral("/Crash")));
}

}  // namespace
