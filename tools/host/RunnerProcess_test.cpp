// The runner launcher, with a shell standing in for the runner: what is checked here is the
// launcher's part (exit codes, the captured error stream, the stand-in parent, clean-up).

#include "RunnerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using corvanehost::RunnerProcess;

namespace {

// The shell plays the runner, and each test's -c script decides its exit code and output.
const QString kShell = QStringLiteral("/bin/sh");

QString standInParent()
{
    const char *folder = std::getenv("CORVANE_TEST_BIN_DIR");
    return QString::fromLocal8Bit(folder ? folder : ".") + QStringLiteral("/RunnerParent");
}

// The parent process id the kernel holds for `pid`.
pid_t parentOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    // "pid (comm) state ppid ...": the command name may hold spaces, the last ')' ends it.
    const QByteArray text = stat.readAll();
    // "+ 2" skips ") ", so fields[0] is the state and fields[1] the parent's id.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? static_cast<pid_t>(fields[1].toInt()) : -1;
}

// What the symbolic link `path` holds; "" when there is none.
std::string linkTarget(const QString &path)
{
    std::error_code error;
    // The error_code overload does not throw. When there is no link it returns an empty path, and
    // so "".
    return std::filesystem::read_symlink(path.toStdString(), error).string();
}

// The pipes ("pipe:[inode]") among the descriptors listed in `fdFolder`.
QStringList pipesOf(const QString &fdFolder)
{
    QStringList pipes;
    for (const QString &fd :
         QDir(fdFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        const QString target = QString::fromStdString(linkTarget(fdFolder + '/' + fd));
        if (target.startsWith(QStringLiteral("pipe:"))) {
            pipes.append(target);
        }
    }
    return pipes;
}

bool processGone(pid_t pid)
{
    // A zombie still answers signal 0, so ESRCH means the id has been reaped.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Each case runs with this process as the parent and under a stand-in parent.
class RunnerProcessTest : public ::testing::TestWithParam<bool>
{
protected:
    std::unique_ptr<RunnerProcess> startShell(const QString &script)
    {
        RunnerProcess::Options options;
        options.captureStandardError = true;
        if (GetParam()) {
            options.standInParent = standInParent();
        }
        QString error;
        auto runner = RunnerProcess::startWithArguments(
            kShell,
            {QStringLiteral("-c"), script, QStringLiteral("sh"), QStringLiteral("-s"),
             QStringLiteral("launcher-test")},
            options, &error);
        EXPECT_TRUE(runner) << error.toStdString();
        if (runner) {
            EXPECT_EQ(runner->parentPid() > 0, GetParam());
        }
        return runner;
    }
};

TEST_P(RunnerProcessTest, AnEndedRunnerGivesItsExitCodeAndItsErrorLines)
{
    // The line "two words" checks that spaces inside a line survive the split into lines.
    auto runner = startShell(QStringLiteral("echo one >&2; echo 'two words' >&2; exit 7"));
    ASSERT_TRUE(runner);
    EXPECT_EQ(runner->sessionId(), QStringLiteral("launcher-test"));
    EXPECT_EQ(runner->waitForExit(), 7);
    EXPECT_FALSE(runner->isRunning());
    // After reaping, even a zero timeout returns the cached code.
    EXPECT_EQ(runner->waitForExit(0), 7) << "the code stays once reaped";
    EXPECT_EQ(runner->standardErrorLines(), (QStringList{"one", "two words"}));
}

TEST_P(RunnerProcessTest, ASignalEndsTheRunnerWithOneHundredTwentyEightPlusItsNumber)
{
    auto runner = startShell(QStringLiteral("exec sleep 60"));
    ASSERT_TRUE(runner);
    EXPECT_TRUE(runner->isRunning());
    // A zero timeout only looks, so a runner still running gives nothing.
    EXPECT_EQ(runner->waitForExit(0), std::nullopt);
    runner->sendSignal(SIGTERM);
    // SIGTERM ends the sleep, so the result is 128 + 15 = 143.
    EXPECT_EQ(runner->waitForExit(), 128 + SIGTERM);
}

TEST_P(RunnerProcessTest, DestroyingARunningRunnerKillsAndReapsItAndItsParent)
{
    auto runner = startShell(QStringLiteral("exec sleep 60"));
    ASSERT_TRUE(runner);
    const pid_t pid = runner->pid();
    const pid_t parent = runner->parentPid();
    runner.reset();
    // Reaped, not a zombie: the id names nothing any more.
    EXPECT_TRUE(processGone(pid));
    if (parent > 0) {
        EXPECT_TRUE(processGone(parent));
    }
}

TEST_P(RunnerProcessTest, TheRunnerKeepsThisProcessesStandardOutputAndNothingMore)
{
    // The shell reports once it has started, from a subshell so that its own descriptors stay
    // as they were given; it then becomes the sleep, which the test's end kills.
    auto runner = startShell(QStringLiteral("(echo started >&2); exec sleep 60"));
    ASSERT_TRUE(runner);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls the captured file every 5 ms for up to 10 s, since the shell writes on its own time.
    while (runner->standardErrorLines().isEmpty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(runner->standardErrorLines(), QStringList{QStringLiteral("started")});

    const QString fds = QStringLiteral("/proc/%1/fd").arg(runner->pid());
    // Descriptor 1 leads to the same place as this process's own, so standard output was
    // inherited.
    EXPECT_EQ(linkTarget(fds + QStringLiteral("/1")),
              linkTarget(QStringLiteral("/proc/self/fd/1")));
    // The stand-in parent's report pipe stays its own: every pipe the runner holds, this
    // process holds too.
    const QStringList ours = pipesOf(QStringLiteral("/proc/self/fd"));
    for (const QString &pipe : pipesOf(fds)) {
        EXPECT_TRUE(ours.contains(pipe)) << pipe.toStdString();
    }
}

// The parameter is false, then true, and each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(, RunnerProcessTest, ::testing::Bool(), [](const auto &info) {
    return info.param ? "UnderStandInParent" : "ThisProcessAsParent";
});

TEST(RunnerProcess, KillingTheStandInParentLeavesTheRunnerRunningAsThisProcessesChild)
{
    RunnerProcess::Options options;
    options.standInParent = standInParent();
    QString error;
    auto runner = RunnerProcess::startWithArguments(
        kShell, {QStringLiteral("-c"), QStringLiteral("exec sleep 60")}, options, &error);
    ASSERT_TRUE(runner) << error.toStdString();
    const pid_t parent = runner->parentPid();
    EXPECT_EQ(parentOf(runner->pid()), parent);

    runner->killParent();
    EXPECT_EQ(runner->parentPid(), -1);
    EXPECT_TRUE(processGone(parent));
    EXPECT_TRUE(runner->isRunning());
    // After the kill, the subreaper setting makes this test process the parent.
    EXPECT_EQ(parentOf(runner->pid()), ::getpid());
    runner->sendSignal(SIGKILL);
    EXPECT_EQ(runner->waitForExit(), 128 + SIGKILL);
}

TEST(RunnerProcess, AGivenErrorStreamIsTheRunnersOwnAndNotPassedThroughAStandInParent)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    RunnerProcess::Options options;
    options.standardErrorFd = ends[1];
    QString error;
    auto runner = RunnerProcess::startWithArguments(
        kShell, {QStringLiteral("-c"), QStringLiteral("echo to-the-pipe >&2")}, options, &error);
    ::close(ends[1]);
    ASSERT_TRUE(runner) << error.toStdString();
    EXPECT_EQ(runner->waitForExit(), 0);
    char text[32] = {};
    // "to-the-pipe\n" is 12 bytes.
    EXPECT_EQ(::read(ends[0], text, sizeof text - 1), 12);
    EXPECT_STREQ(text, "to-the-pipe\n");
    // The stream was given, not captured, so there are no lines to read back.
    EXPECT_EQ(runner->standardErrorLines(), QStringList{});
    ::close(ends[0]);

    options.standInParent = standInParent();
    EXPECT_EQ(RunnerProcess::startWithArguments(kShell, {}, options, &error), nullptr);
    EXPECT_FALSE(error.isEmpty());
}

TEST(RunnerProcess, AProgramThatCannotRunIsAnErrorNamingIt)
{
    struct Case
    {
        QString executable;
        QString standInParent;
        QString named;
    };
    const QString missing = QStringLiteral("/nonexistent/Corvane");
    const QList<Case> cases{
        {missing, {}, missing},
        {missing, standInParent(), missing},
        {kShell, QStringLiteral("/nonexistent/RunnerParent"),
         QStringLiteral("/nonexistent/RunnerParent")},
        // A folder is no program.
        {QStringLiteral("/"), {}, QStringLiteral("/")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.executable.toStdString() + " under '" + c.standInParent.toStdString() + "'");
        RunnerProcess::Options options;
        options.standInParent = c.standInParent;
        QString error;
        EXPECT_EQ(RunnerProcess::startWithArguments(c.executable, {}, options, &error), nullptr);
        EXPECT_TRUE(error.contains(c.named)) << error.toStdString();
    }
}

TEST(RunnerProcess, FreshSessionIdsDifferAndUseOnlyLettersDigitsAndDashes)
{
    const QString first = RunnerProcess::freshSessionId();
    EXPECT_NE(first, RunnerProcess::freshSessionId());
    for (const QChar c : first) {
        // "host-" followed by a UUID without braces holds only ASCII letters, hex digits and
        // dashes.
        EXPECT_TRUE((c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('-'))
            << first.toStdString();
    }
}

}  // namespace
