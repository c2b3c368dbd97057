// The real runner, crashed from outside while it serves a session, reports like any crash:
// the report line, exit code 3 and a dump LLDB opens; and it leaves no session names behind.

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include "Foundation/Platform/ScopedFd.h"
#include "LogCapture.h"
#include "RunnerTestSupport.h"

namespace {

using runnertest::Host;
using runnertest::RunnerProcess;
using runnertest::ScopedEnvironment;
using testsupport::expectedLine;
using testsupport::sourceLineOf;

constexpr int kLldbTimeoutMs = 180000;

const QString kUuid =
    QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// -1 when there is nothing at `path`.
int modeOf(const QString &path)
{
    struct stat status
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        return -1;
    }
    return static_cast<int>(status.st_mode & 07777);
}

// Each test gets application-data folders of its own, so none sees what another left and the
// tests pass in any order within one process.
class RunnerCrash : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        ASSERT_TRUE(m_home.path().startsWith(QDir::tempPath()));
        m_dataHome = std::make_unique<ScopedEnvironment>(
            "XDG_DATA_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/.local/share")));
    }

    QString appFolder() const
    {
        return m_home.path() + QStringLiteral("/.local/share/Varnholt/Corvane");
    }
    QString crashFolder() const { return appFolder() + QStringLiteral("/Crash"); }

    // A runner serving a session, with crash reporting in place: a heartbeat has been answered.
    // The reply's log lines go to `firstLines` when given.
    std::unique_ptr<RunnerProcess> startServing(Host &host,
                                                QList<runnertest::LogLine> *firstLines = nullptr)
    {
        const QString sessionId = runnertest::uniqueSessionId();
        auto runner = runnertest::startRunner({QStringLiteral("--session-id"), sessionId});
        if (!runner) {
            return nullptr;
        }
        EXPECT_TRUE(host.connect(sessionId, *runner));
        const auto reply = host.control(1, corvane::CONTROL_HEARTBEAT);
        EXPECT_TRUE(reply.has_value());
        if (reply && firstLines) {
            *firstLines = runnertest::logLines(reply->async_messages());
        }
        return runner;
    }

    // The dumps in the crash folder.
    QStringList dumps() const
    {
        return QDir(crashFolder()).entryList({QStringLiteral("*.dmp")}, QDir::Files);
    }

    // The dumps the report lines among `standardErrorLines` name, in order.
    QStringList reportedDumps(const QStringList &standardErrorLines) const
    {
        const QRegularExpression report(
            QStringLiteral("^\\[Corvane\\] Crash dump generated: (%1/%2\\.dmp)$")
                .arg(QRegularExpression::escape(crashFolder()), kUuid));
        QStringList reported;
        for (const QString &line : standardErrorLines) {
            const auto match = report.match(line);
            if (match.hasMatch()) {
                reported.append(match.captured(1));
            }
        }
        return reported;
    }

    // The crash's one complete dump: the one report line names it, and it is all the crash
    // folder holds. Empty after failing the test.
    QString expectOneCompleteDump(const QStringList &standardErrorLines) const
    {
        const QStringList reported = reportedDumps(standardErrorLines);
        if (reported.size() != 1) {
            ADD_FAILURE() << "not one report line in:\n"
                          << standardErrorLines.join('\n').toStdString();
            return QString();
        }
        EXPECT_EQ(
            QDir(crashFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QFileInfo(reported.first()).fileName()});
        QFile dump(reported.first());
        EXPECT_TRUE(dump.open(QIODevice::ReadOnly) && dump.read(4) == "MDMP")
            << "no complete dump at " << reported.first().toStdString();
        return reported.first();
    }

    QTemporaryDir m_home{QDir::tempPath() + QStringLiteral("/runner-crash-XXXXXX")};
    std::unique_ptr<ScopedEnvironment> m_dataHome;
};

QString backtraceOf(const QString &dump)
{
    QProcess lldb;
    lldb.setProcessChannelMode(QProcess::MergedChannels);
    lldb.start(QStringLiteral(CORVANE_LLDB),
               {QStringLiteral("--batch"), QStringLiteral("-o"), QStringLiteral("thread backtrace"),
                QStringLiteral("--core"), dump,
                qEnvironmentVariable("CORVANE_TEST_BIN_DIR") + QStringLiteral("/Corvane")});
    if (!lldb.waitForFinished(kLldbTimeoutMs)) {
        lldb.kill();
        lldb.waitForFinished();
        ADD_FAILURE() << "lldb did not finish";
    }
    return QString::fromUtf8(lldb.readAll());
}

TEST_F(RunnerCrash, SegvWhileServingLeavesTheReportLineExitCodeThreeAndADump)
{
    Host host;
    QList<runnertest::LogLine> firstLines;
    auto runner = startServing(host, &firstLines);
    ASSERT_TRUE(runner);
    // The first reply carries the start-up lines, crash reporting's among them, exactly so.
    const QString announced = expectedLine(
        QStringLiteral("CorvaneMain"), QStringLiteral("`anonymous-namespace'::setupBreakpad"),
        sourceLineOf(CORVANE_MAIN_SOURCE,
                     QStringLiteral("cvLogAs(info, \"`anonymous-namespace'::setupBreakpad\")")),
        QStringLiteral("Breakpad initialized, crash dumps will be saved to: \"%1\"")
            .arg(crashFolder()));
    EXPECT_TRUE(firstLines.contains(runnertest::LogLine{announced, corvane::LOG_INFO}))
        << ::testing::PrintToString(firstLines);

    ASSERT_EQ(::kill(runner->pid(), SIGSEGV), 0);
    const auto exitCode = runner->waitForExit();
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, 3);

    const QStringList reported = reportedDumps(runner->standardErrorLines());
    EXPECT_LE(reported.size(), 1) << "more than one report line";
    ASSERT_FALSE(reported.isEmpty()) << runner->standardErrorLines().join('\n').toStdString();
    const QString dump = reported.last();
    ASSERT_TRUE(QFile::exists(dump));

    const QString backtrace = backtraceOf(dump);
    EXPECT_TRUE(backtrace.contains(QStringLiteral("stop reason = signal SIGSEGV")))
        << backtrace.toStdString();
    EXPECT_TRUE(backtrace.contains(QStringLiteral("Corvane`main"))) << backtrace.toStdString();
}

// A crash cannot close the channel, and POSIX names outlive their holders: the session's four
// names (with up to 64 MiB of pool pages) used to stay in /dev/shm for good. They go after the
// dump and the report line, before exit code 3, even while the host still holds the objects.
class RunnerCrashNames : public RunnerCrash, public ::testing::WithParamInterface<int>
{
};

TEST_P(RunnerCrashNames, AreRemovedAfterTheReportAndBeforeExitCodeThree)
{
    Host host;
    auto runner = startServing(host);
    ASSERT_TRUE(runner);
    const QString sessionId = runner->sessionId();
    ASSERT_EQ(runnertest::sessionNamesPresent(sessionId).size(), 4);

    ASSERT_EQ(::kill(runner->pid(), GetParam()), 0);
    EXPECT_EQ(runner->waitForExit(), 3);
    EXPECT_EQ(runnertest::sessionNamesPresent(sessionId), QStringList{});
    EXPECT_EQ(runner->standardErrorLines()
                  .filter(QStringLiteral("[Corvane] Crash dump generated: "))
                  .size(),
              1)
        << runner->standardErrorLines().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(EachCrash, RunnerCrashNames, ::testing::Values(SIGSEGV, SIGABRT),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(sigabbrev_np(info.param));
                         });

TEST_F(RunnerCrash, StartWithoutSessionIdMakesTheCrashFolderAndRemovesItAgain)
{
    ASSERT_FALSE(QFileInfo::exists(appFolder()));

    auto runner = runnertest::startRunner({});
    ASSERT_TRUE(runner);
    const auto exitCode = runner->waitForExit();
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, 1);
    // The folder above it was made along with the crash folder; the crash folder, empty, went.
    EXPECT_TRUE(QFileInfo(appFolder()).isDir());
    EXPECT_FALSE(QFileInfo::exists(crashFolder()));
}

TEST_F(RunnerCrash, UnwritableCrashFolderStillEndsWithCodeThreeAndSaysTheDumpFailed)
{
    // A file where the application folder should be: the crash folder cannot be made below it
    // and no dump can be written there, whoever runs the test (permission bits do not stop root).
    ASSERT_TRUE(QDir().mkpath(QFileInfo(appFolder()).path()));
    QFile blocker(appFolder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    Host host;
    auto runner = startServing(host);
    ASSERT_TRUE(runner);
    ASSERT_EQ(::kill(runner->pid(), SIGSEGV), 0);
    EXPECT_EQ(runner->waitForExit(), 3);

    const QStringList lines = runner->standardErrorLines();
    EXPECT_TRUE(
        lines.contains(QStringLiteral("[Corvane] Crash occurred but dump generation failed")))
        << lines.join('\n').toStdString();
    EXPECT_FALSE(lines.join('\n').contains(QStringLiteral("Crash dump generated")));
    EXPECT_TRUE(QFileInfo(appFolder()).isFile());
}

// How the runner is ended while nobody reads its standard error any more.
enum class Ending
{
    NoSessionId,  // the usage lines, then code 1
    Shutdown,     // the host's shutdown request; the last log lines, then code 0
    ParentGone,   // the parent check; the last log lines, then code 4
    Crash,        // SIGSEGV from outside; the report line, then code 3
};

struct ClosedErrorCase
{
    const char *name;
    Ending ending;
    int exitCode;
};

void PrintTo(const ClosedErrorCase &c, std::ostream *os)
{
    *os << c.name;
}

class RunnerWithClosedStandardError : public RunnerCrash,
                                      public ::testing::WithParamInterface<ClosedErrorCase>
{
};

// Starts the runner with its standard error on a pipe that nobody will ever read: the read
// end is closed before the runner starts. It gets the pipe the way a runner gets its host's
// stream, by inheriting this process's; nothing is written here while that is swapped in.
std::unique_ptr<RunnerProcess> startWithUnreadStandardError(const QStringList &arguments,
                                                            bool underParent)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return nullptr;
    }
    ::close(pipeFds[0]);
    const platform::ScopedFd writer(pipeFds[1]);
    const platform::ScopedFd ownStandardError(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!ownStandardError.isValid() || ::dup2(writer.get(), STDERR_FILENO) < 0) {
        ADD_FAILURE() << "cannot swap the standard error stream";
        return nullptr;
    }
    RunnerProcess::Options options;
    options.standInParent = underParent ? runnertest::binaryPath("RunnerParent") : QString();
    QString error;
    auto runner = RunnerProcess::startWithArguments(runnertest::binaryPath("Corvane"), arguments,
                                                    options, &error);
    ::dup2(ownStandardError.get(), STDERR_FILENO);
    EXPECT_TRUE(runner) << error.toStdString();
    return runner;
}

TEST_P(RunnerWithClosedStandardError, KeepsItsExitCode)
{
    const ClosedErrorCase &c = GetParam();
    const QString sessionId = runnertest::uniqueSessionId();
    const QStringList arguments = c.ending == Ending::NoSessionId
                                      ? QStringList{}
                                      : QStringList{QStringLiteral("-s"), sessionId};
    auto runner = startWithUnreadStandardError(arguments, c.ending == Ending::ParentGone);
    ASSERT_TRUE(runner);

    Host host;
    if (c.ending != Ending::NoSessionId) {
        ASSERT_TRUE(host.connect(sessionId, *runner));
        ASSERT_TRUE(host.control(1, corvane::CONTROL_HEARTBEAT));
    }
    switch (c.ending) {
        case Ending::NoSessionId:
            break;
        case Ending::Shutdown:
            ASSERT_TRUE(host.control(2, corvane::CONTROL_SHUTDOWN));
            break;
        case Ending::ParentGone:
            runner->killParent();
            break;
        case Ending::Crash:
            ASSERT_EQ(::kill(runner->pid(), SIGSEGV), 0);
            break;
    }
    // SIGPIPE would show as 128 + 13.
    EXPECT_EQ(runner->waitForExit(), c.exitCode);
    if (c.ending == Ending::Crash) {
        EXPECT_EQ(dumps().size(), 1) << dumps().join(' ').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, RunnerWithClosedStandardError,
                         ::testing::Values(ClosedErrorCase{"noSessionId", Ending::NoSessionId, 1},
                                           ClosedErrorCase{"shutdown", Ending::Shutdown, 0},
                                           ClosedErrorCase{"parentGone", Ending::ParentGone, 4},
                                           ClosedErrorCase{"crash", Ending::Crash, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// The 16 random bytes the kernel gave the process at exec (the stack protector's seed), read
// from outside while it runs; empty when they cannot be read.
QByteArray randomBytesOf(pid_t pid)
{
    QFile auxv(QStringLiteral("/proc/%1/auxv").arg(pid));
    if (!auxv.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    const QByteArray vector = auxv.readAll();
    std::uint64_t address = 0;
    for (qsizetype at = 0; at + 16 <= vector.size(); at += 16) {
        Elf64_auxv_t entry;
        std::memcpy(&entry, vector.constData() + at, sizeof(entry));
        if (entry.a_type == AT_RANDOM) {
            address = entry.a_un.a_val;
        }
    }
    const platform::ScopedFd memory(
        ::open(QStringLiteral("/proc/%1/mem").arg(pid).toUtf8().constData(), O_RDONLY));
    QByteArray bytes(16, '\0');
    if (address == 0 || !memory.isValid() ||
        ::pread(memory.get(), bytes.data(), 16, static_cast<off_t>(address)) != 16) {
        return QByteArray();
    }
    return bytes;
}

TEST_F(RunnerCrash, DumpHoldsNeitherTheEnvironmentNorTheAuxiliaryVectorAndStillUnwindsToMain)
{
    // A secret of the kind a host's environment carries (a token), on no command line.
    const QByteArray secret =
        "corvane-test-secret-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const ScopedEnvironment environment("CORVANE_TEST_ACCESS_TOKEN", secret);

    Host host;
    auto runner = startServing(host);
    ASSERT_TRUE(runner);
    const QByteArray random = randomBytesOf(runner->pid());
    ASSERT_EQ(random.size(), 16);
    ASSERT_EQ(::kill(runner->pid(), SIGSEGV), 0);
    EXPECT_EQ(runner->waitForExit(), 3);

    const QStringList found = dumps();
    ASSERT_EQ(found.size(), 1);
    const QString dump = crashFolder() + QLatin1Char('/') + found.first();
    QFile file(dump);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_GT(bytes.size(), 0);
    EXPECT_FALSE(bytes.contains(secret));
    EXPECT_FALSE(bytes.contains(random));

    const QString backtrace = backtraceOf(dump);
    EXPECT_TRUE(backtrace.contains(QStringLiteral("Corvane`main"))) << backtrace.toStdString();
}

TEST_F(RunnerCrash, FoldersItMakesAreOwnerOnlyUnderAnOpenUmaskAndTheDumpIsTooButOldOnesStay)
{
    // The folder above the application's exists already, open to all; it is not the runner's.
    const QString organisation = QFileInfo(appFolder()).path();
    ASSERT_TRUE(QDir().mkpath(organisation));
    ASSERT_EQ(::chmod(QFile::encodeName(organisation).constData(), 0777), 0);

    const mode_t previous = ::umask(0);
    Host host;
    auto runner = startServing(host);
    ::umask(previous);
    ASSERT_TRUE(runner);
    ASSERT_EQ(::kill(runner->pid(), SIGSEGV), 0);
    EXPECT_EQ(runner->waitForExit(), 3);

    EXPECT_EQ(modeOf(organisation), 0777);
    EXPECT_EQ(modeOf(appFolder()), 0700);
    EXPECT_EQ(modeOf(crashFolder()), 0700);
    const QStringList found = dumps();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(modeOf(crashFolder() + QLatin1Char('/') + found.first()), 0600);
}

TEST_F(RunnerCrash, NormalExitRemovesWhatAFailedDumpLeftUnlessItIsStillBeingWritten)
{
    ASSERT_TRUE(QDir().mkpath(crashFolder()));
    const auto unfinished = [this] {
        return crashFolder() + QLatin1Char('/') +
               QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".dmp.tmp");
    };
    const auto create = [](const QString &path) {
        return platform::ScopedFd(::open(QFile::encodeName(path).constData(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    };

    // Left by a writer that died: removed, and then the empty crash folder with it.
    const QString abandoned = unfinished();
    ASSERT_TRUE(create(abandoned).isValid());
    auto runner = runnertest::startRunner({});
    ASSERT_TRUE(runner);
    EXPECT_EQ(runner->waitForExit(), 1);
    EXPECT_FALSE(QFileInfo::exists(abandoned));
    EXPECT_FALSE(QFileInfo::exists(crashFolder()));

    // One that a writer (in another process) still holds stays, and so does the folder.
    ASSERT_TRUE(QDir().mkpath(crashFolder()));
    const QString held = unfinished();
    const platform::ScopedFd writer = create(held);
    ASSERT_TRUE(writer.isValid());
    ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
    runner = runnertest::startRunner({});
    ASSERT_TRUE(runner);
    EXPECT_EQ(runner->waitForExit(), 1);
    EXPECT_TRUE(QFileInfo::exists(held));
}

// Runners of one user share the crash folder, and one that ends normally removes it when it is
// empty. A runner that crashes afterwards makes it again, with whatever was gone above it.
struct GoneBeforeTheCrash
{
    const char *name;
    bool applicationFolderToo;  // as when the user cleared it meanwhile
};

void PrintTo(const GoneBeforeTheCrash &c, std::ostream *os)
{
    *os << c.name;
}

class RunnerCrashAfterAnotherEnded : public RunnerCrash,
                                     public ::testing::WithParamInterface<GoneBeforeTheCrash>
{
};

TEST_P(RunnerCrashAfterAnotherEnded, StillLeavesItsDumpAndExitCodeThree)
{
    Host host;
    auto runner = startServing(host);
    ASSERT_TRUE(runner);
    ASSERT_TRUE(QFileInfo(crashFolder()).isDir());
    auto other = runnertest::startRunner({});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->waitForExit(), 1);
    ASSERT_FALSE(QFileInfo::exists(crashFolder())) << "the other runner left the folder";
    if (GetParam().applicationFolderToo) {
        ASSERT_TRUE(QDir(appFolder()).removeRecursively());
    }

    ASSERT_EQ(::kill(runner->pid(), SIGSEGV), 0);
    EXPECT_EQ(runner->waitForExit(), 3);
    EXPECT_FALSE(expectOneCompleteDump(runner->standardErrorLines()).isEmpty());
    EXPECT_EQ(modeOf(appFolder()), 0700);
    EXPECT_EQ(modeOf(crashFolder()), 0700);
}

INSTANTIATE_TEST_SUITE_P(Table, RunnerCrashAfterAnotherEnded,
                         ::testing::Values(GoneBeforeTheCrash{"CrashFolder", false},
                                           GoneBeforeTheCrash{"ApplicationFolderToo", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A dump whose file has just been made when another runner ends normally, held there until that
// runner is gone. Its clean-up sees nothing of an unnamed file and removes the folder that file
// leaves empty; a named temporary, not yet locked, it takes for abandoned and removes, and the
// folder with it. The crashed program still ends with code 3 and its one complete dump.
struct HeldDump
{
    const char *name;
    const char *argument;  // CrashProgram's
};

void PrintTo(const HeldDump &c, std::ostream *os)
{
    *os << c.name;
}

class DumpInProgress : public RunnerCrash, public ::testing::WithParamInterface<HeldDump>
{
};

TEST_P(DumpInProgress, SurvivesAnotherRunnersCleanUpAndEndsWithCodeThree)
{
    // Only guards against a hang; a passing run is far quicker.
    constexpr int kPatienceMs = 60000;
    QProcess crashing;
    crashing.setReadChannel(QProcess::StandardError);
    crashing.start(runnertest::binaryPath("CrashProgram"),
                   {QStringLiteral("null-write"), QString::fromLatin1(GetParam().argument)});
    ASSERT_TRUE(crashing.waitForStarted(kPatienceMs));
    QByteArray standardError;
    while (!standardError.contains("dump file made\n") && crashing.waitForReadyRead(kPatienceMs)) {
        standardError += crashing.readAllStandardError();
    }
    ASSERT_TRUE(standardError.contains("dump file made\n")) << standardError.toStdString();

    auto other = runnertest::startRunner({});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->waitForExit(), 1);
    EXPECT_FALSE(QFileInfo::exists(crashFolder())) << "the clean-up found something to keep";

    crashing.write("x");
    crashing.closeWriteChannel();
    ASSERT_TRUE(crashing.waitForFinished(kPatienceMs));
    standardError += crashing.readAllStandardError();
    EXPECT_EQ(crashing.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(crashing.exitCode(), 3) << standardError.toStdString();
    EXPECT_FALSE(expectOneCompleteDump(QString::fromUtf8(standardError).split('\n')).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, DumpInProgress,
                         ::testing::Values(HeldDump{"UnnamedFile", "hold-dump"},
                                           HeldDump{"NamedTemporary", "hold-named-dump"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A host's usual shutdown (SIGTERM, a wait, SIGTERM again) may meet a crash under way. The
// second signal used to end the program by itself, with neither dump nor report. Held while its
// dump file has just been made, the crashing program takes both signals and still ends as a
// crash does.
TEST_F(RunnerCrash, TerminationSignalsDuringACrashWaitForItsDumpAndReport)
{
    // Only guards against a hang; a passing run is far quicker.
    constexpr int kPatienceMs = 60000;
    QProcess crashing;
    crashing.setReadChannel(QProcess::StandardError);
    crashing.start(runnertest::binaryPath("CrashProgram"),
                   {QStringLiteral("null-write"), QStringLiteral("hold-dump")});
    ASSERT_TRUE(crashing.waitForStarted(kPatienceMs));
    QByteArray standardError;
    while (!standardError.contains("dump file made\n") && crashing.waitForReadyRead(kPatienceMs)) {
        standardError += crashing.readAllStandardError();
    }
    ASSERT_TRUE(standardError.contains("dump file made\n")) << standardError.toStdString();

    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(::kill(static_cast<pid_t>(crashing.processId()), SIGTERM), 0);
        ASSERT_TRUE(runnertest::waitUntilSignalTaken(crashing.processId(), SIGTERM));
    }

    crashing.write("x");
    crashing.closeWriteChannel();
    ASSERT_TRUE(crashing.waitForFinished(kPatienceMs));
    standardError += crashing.readAllStandardError();
    EXPECT_EQ(crashing.exitStatus(), QProcess::NormalExit) << standardError.toStdString();
    EXPECT_EQ(crashing.exitCode(), 3) << standardError.toStdString();
    EXPECT_FALSE(expectOneCompleteDump(QString::fromUtf8(standardError).split('\n')).isEmpty());
}

}  // namespace
