#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include "Foundation/BreakPadSDK/minidump/MinidumpTestFile.h"
#include "Foundation/BreakPadSDK/minidump/MinidumpWriter.h"
#include "LogCapture.h"

using testsupport::expectedLine;
using testsupport::sourceLineOf;

namespace {

// Generous bounds for loaded CI machines; nothing here is a timing requirement.
constexpr int kProgramTimeoutMs = 60000;
constexpr int kLldbTimeoutMs = 180000;

const QString kUuid =
    QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

QString programPath()
{
    return qEnvironmentVariable("CORVANE_TEST_BIN_DIR") + QStringLiteral("/CrashProgram");
}

struct Outcome
{
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int exitCode = -1;
    qint64 pid = 0;
    QString standardError;
};

class CrashReport : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_home.isValid()); }

    // Where the program's application-data folder lands with the environment given below.
    QString crashFolder() const
    {
        return m_home.path() + QStringLiteral("/.local/share/Varnholt/Corvane/Crash");
    }

    // `more`: CrashProgram's further arguments.
    Outcome run(const QString &mode, bool sendSegvWhenReady = false, const QStringList &more = {})
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_home.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.path() + "/.local/share");
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path() + "/.config");
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.path() + "/.cache");
        // ONNX Runtime's telemetry, when on, leaves its log files there.
        environment.insert(QStringLiteral("TMPDIR"), m_home.path());
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true"));
        process.setProcessEnvironment(environment);
        process.setReadChannel(QProcess::StandardError);
        process.start(programPath(), QStringList{mode} + more);
        Outcome outcome;
        if (!process.waitForStarted(kProgramTimeoutMs)) {
            ADD_FAILURE() << "cannot start " << programPath().toStdString();
            return outcome;
        }
        outcome.pid = process.processId();
        QByteArray standardError;
        if (sendSegvWhenReady) {
            while (!standardError.contains("ready\n") &&
                   process.waitForReadyRead(kProgramTimeoutMs)) {
                standardError += process.readAllStandardError();
            }
            EXPECT_TRUE(standardError.contains("ready\n"));
            ::kill(static_cast<pid_t>(process.processId()), SIGSEGV);
        }
        outcome.finished = process.waitForFinished(kProgramTimeoutMs);
        if (!outcome.finished) {
            process.kill();
            process.waitForFinished();
        }
        standardError += process.readAllStandardError();
        outcome.status = process.exitStatus();
        outcome.exitCode = process.exitCode();
        outcome.standardError = QString::fromUtf8(standardError);
        return outcome;
    }

    // The dump named by the report line; fails the test when there is no such single line.
    QString reportedDump(const Outcome &outcome) const
    {
        const QRegularExpression line(
            QStringLiteral("^\\[Corvane\\] Crash dump generated: (%1/%2\\.dmp)$")
                .arg(QRegularExpression::escape(crashFolder()), kUuid),
            QRegularExpression::MultilineOption);
        auto matches = line.globalMatch(outcome.standardError);
        if (!matches.hasNext()) {
            ADD_FAILURE() << "no report line in:\n" << outcome.standardError.toStdString();
            return QString();
        }
        const QString path = matches.next().captured(1);
        EXPECT_FALSE(matches.hasNext()) << "more than one report line";
        return path;
    }

    // A crash's outcome: exit code 3 and one report line naming a dump that exists and is the
    // crash folder's only entry (nothing half-written beside it). Returns the dump, or an empty
    // string after failing the test.
    QString expectOneCompleteDump(const Outcome &outcome) const
    {
        EXPECT_EQ(outcome.status, QProcess::NormalExit) << outcome.standardError.toStdString();
        EXPECT_EQ(outcome.exitCode, 3) << outcome.standardError.toStdString();
        const QString dump = reportedDump(outcome);
        if (dump.isEmpty() || !QFile::exists(dump)) {
            ADD_FAILURE() << "no dump at " << dump.toStdString();
            return QString();
        }
        EXPECT_EQ(QDir(crashFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QFileInfo(dump).fileName()});
        return dump;
    }

    QTemporaryDir m_home;
};

QString backtraceOf(const QString &dump)
{
    QProcess lldb;
    lldb.setProcessChannelMode(QProcess::MergedChannels);
    lldb.start(QStringLiteral(CORVANE_LLDB),
               {QStringLiteral("--batch"), QStringLiteral("-o"), QStringLiteral("process status"),
                QStringLiteral("-o"), QStringLiteral("thread backtrace"), QStringLiteral("--core"),
                dump, programPath()});
    if (!lldb.waitForFinished(kLldbTimeoutMs)) {
        lldb.kill();
        lldb.waitForFinished();
        ADD_FAILURE() << "lldb did not finish";
    }
    return QString::fromUtf8(lldb.readAll());
}

QString backtraceOfEveryThread(const QString &dump)
{
    QProcess lldb;
    lldb.setProcessChannelMode(QProcess::MergedChannels);
    lldb.start(QStringLiteral(CORVANE_LLDB), {QStringLiteral("--batch"), QStringLiteral("-o"),
                                              QStringLiteral("thread backtrace all"),
                                              QStringLiteral("--core"), dump, programPath()});
    if (!lldb.waitForFinished(kLldbTimeoutMs)) {
        lldb.kill();
        lldb.waitForFinished();
        ADD_FAILURE() << "lldb did not finish";
    }
    return QString::fromUtf8(lldb.readAll());
}

struct CrashCase
{
    const char *mode;
    const char *signalName;  // as LLDB names the stop reason
    const char *function;    // must appear in the crashing thread's backtrace
    const char *via;         // a frame between it and the signal, or ""
};

void PrintTo(const CrashCase &c, std::ostream *os)
{
    *os << c.mode;
}

class CrashReportKinds : public CrashReport, public ::testing::WithParamInterface<CrashCase>
{
};

TEST_P(CrashReportKinds, LeavesReportLineExitCodeThreeAndADumpLldbUnwinds)
{
    const CrashCase &c = GetParam();
    const Outcome outcome =
        run(QString::fromUtf8(c.mode), std::strcmp(c.mode, "outside-signal") == 0);
    ASSERT_TRUE(outcome.finished) << outcome.standardError.toStdString();
    // The crash folder stays, with the dump alone in it.
    const QString dump = expectOneCompleteDump(outcome);
    ASSERT_FALSE(dump.isEmpty());
    EXPECT_FALSE(outcome.standardError.contains(QStringLiteral("Crash happend")));

    const QString backtrace = backtraceOf(dump);
    EXPECT_TRUE(backtrace.contains(QStringLiteral("stop reason = signal %1").arg(c.signalName)))
        << backtrace.toStdString();
    EXPECT_TRUE(backtrace.contains(QStringLiteral("crashprogram::") + c.function))
        << backtrace.toStdString();
    EXPECT_TRUE(backtrace.contains(QString::fromUtf8(c.via))) << backtrace.toStdString();
    EXPECT_TRUE(backtrace.contains(QStringLiteral("Process %1 stopped").arg(outcome.pid)))
        << backtrace.toStdString();
    // The frames below the crash reach main: the whole stack was captured.
    EXPECT_TRUE(backtrace.contains(QStringLiteral("CrashProgram`main"))) << backtrace.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, CrashReportKinds,
    ::testing::Values(CrashCase{"null-write", "SIGSEGV", "crashByNullWrite", ""},
                      CrashCase{"abort", "SIGABRT", "crashByAbort", "libc.so.6`__GI_abort"},
                      CrashCase{"pure-virtual", "SIGABRT", "crashByPureVirtualCall",
                                "`__cxa_pure_virtual"},
                      CrashCase{"outside-signal", "SIGSEGV", "waitForOutsideSignal", ""}),
    [](const auto &info) {
        QString name = QString::fromUtf8(info.param.mode);
        name.remove(QLatin1Char('-'));
        return name.toStdString();
    });

// From the moment the exception handler is in place, while the client's installation still
// keeps the crash signals blocked on its thread.
TEST_F(CrashReport, CrashSignalDuringInstallationLeavesReportLineExitCodeThreeAndADump)
{
    const Outcome outcome = run(QStringLiteral("raise-while-installing"));
    ASSERT_TRUE(outcome.finished) << outcome.standardError.toStdString();
    EXPECT_FALSE(expectOneCompleteDump(outcome).isEmpty());
}

TEST_F(CrashReport, ReportToAStandardErrorNobodyReadsStillEndsWithCodeThree)
{
    // The program leaves SIGPIPE as it found it: the crash client alone keeps the report's
    // write from ending the process.
    const QString fifo = m_home.filePath(QStringLiteral("stderr"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int reader =
        ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.path() + "/.local/share");
    process.setProcessEnvironment(environment);
    process.setStandardErrorFile(fifo);
    process.start(programPath(), {QStringLiteral("outside-signal")});
    ASSERT_TRUE(process.waitForStarted(kProgramTimeoutMs));
    QByteArray seen;
    while (!seen.contains("ready\n")) {
        pollfd readable{reader, POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, kProgramTimeoutMs), 1) << seen.toStdString();
        char buffer[256];
        const ssize_t n = ::read(reader, buffer, sizeof(buffer));
        ASSERT_GT(n, 0);
        seen.append(buffer, n);
    }
    ::close(reader);
    ::kill(static_cast<pid_t>(process.processId()), SIGSEGV);

    ASSERT_TRUE(process.waitForFinished(kProgramTimeoutMs));
    // Death by SIGPIPE would be a crash exit.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 3);
    EXPECT_EQ(QDir(crashFolder()).entryList({QStringLiteral("*.dmp")}, QDir::Files).size(), 1);
}

TEST_F(CrashReport, NormalExitWarnsRemovesTheEmptyCrashFolderAndSaysSo)
{
    const Outcome outcome = run(QStringLiteral("exit"));
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.status, QProcess::NormalExit);
    EXPECT_EQ(outcome.exitCode, 1);
    const QStringList lines = outcome.standardError.split(QLatin1Char('\n'));
    const QString folderText = QStringLiteral("\"%1\"").arg(crashFolder());

    EXPECT_TRUE(lines.contains(expectedLine(
        QStringLiteral("CrashProgram"), QStringLiteral("`anonymous-namespace'::setupBreakpad"),
        sourceLineOf(CORVANE_CRASH_PROGRAM_SOURCE,
                     QStringLiteral("cvLogAs(info, \"`anonymous-namespace'::setupBreakpad\")")),
        QStringLiteral("Breakpad initialized, crash dumps will be saved to: ") + folderText)))
        << outcome.standardError.toStdString();
    const QString warning = expectedLine(
        QStringLiteral("BreakPadClient"), QStringLiteral("BreakPadClient::~BreakPadClient"),
        sourceLineOf(CORVANE_BREAKPAD_CLIENT_SOURCE, QStringLiteral("Breakpad is still installed")),
        QStringLiteral("Breakpad is still installed while destructing BreakPadClient. This is not "
                       "the recommended configuration."));
    const QString removed = expectedLine(
        QStringLiteral("BreakPadClient"), QStringLiteral("BreakPadClient::uninstall"),
        sourceLineOf(CORVANE_BREAKPAD_CLIENT_SOURCE, QStringLiteral("<< \"Removed\"")),
        QStringLiteral("Removed %1 as the program is exiting normally. true").arg(folderText));
    const qsizetype warningAt = lines.indexOf(warning);
    const qsizetype removedAt = lines.indexOf(removed);
    EXPECT_GE(warningAt, 0) << outcome.standardError.toStdString();
    EXPECT_GT(removedAt, warningAt) << outcome.standardError.toStdString();
    EXPECT_FALSE(QFileInfo::exists(crashFolder()));
    // The application folder above it is not the client's to remove.
    EXPECT_TRUE(QFileInfo::exists(QFileInfo(crashFolder()).path()));
}

TEST_F(CrashReport, NormalExitKeepsACrashFolderThatHoldsAFile)
{
    ASSERT_TRUE(QDir().mkpath(crashFolder()));
    QFile earlier(crashFolder() + QStringLiteral("/earlier.dmp"));
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("MDMP");
    earlier.close();

    const Outcome outcome = run(QStringLiteral("exit"));
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(outcome.standardError.contains(QStringLiteral("Breakpad is still installed")));
    EXPECT_FALSE(outcome.standardError.contains(QStringLiteral("Removed")))
        << outcome.standardError.toStdString();
    EXPECT_TRUE(QFile::exists(earlier.fileName()));
}

TEST_F(CrashReport, UnwritableCrashFolderStillEndsWithCodeThreeAndSaysTheDumpFailed)
{
    // A file where the folder should be: creating the folder fails, and so does the dump,
    // whoever runs the test (permission bits do not stop root).
    ASSERT_TRUE(QDir().mkpath(QFileInfo(crashFolder()).path()));
    QFile blocker(crashFolder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const Outcome outcome = run(QStringLiteral("null-write"));
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.status, QProcess::NormalExit);
    EXPECT_EQ(outcome.exitCode, 3);
    EXPECT_TRUE(outcome.standardError.contains(
        QStringLiteral("\n[Corvane] Crash occurred but dump generation failed\n")))
        << outcome.standardError.toStdString();
    EXPECT_FALSE(outcome.standardError.contains(QStringLiteral("Crash dump generated")));
    EXPECT_TRUE(QFileInfo(crashFolder()).isFile());
}

// A report step that does not finish within its wait (the crashed thread holds the allocator,
// standard error stalls) leaves the end to the crash's own signal, without the report line. The
// names the process holds used to stay then, with the pool's pages, until another runner
// happened to start; they go before that end all the same, whoever ends it.
struct HeldReportCase
{
    const char *mode;
    int signal;
};

void PrintTo(const HeldReportCase &c, std::ostream *os)
{
    *os << c.mode;
}

class CrashReportHeldPastItsWait : public CrashReport,
                                   public ::testing::WithParamInterface<HeldReportCase>
{
};

TEST_P(CrashReportHeldPastItsWait, EndsByTheCrashsSignalWithoutTheReportLineAndLeavesNoName)
{
    const HeldReportCase &c = GetParam();
    const QString name = QStringLiteral("/corvane_test_held_report_%1_%2")
                             .arg(::getpid())
                             .arg(QUuid::createUuid().toString(QUuid::Id128));
    const QString atName = QStringLiteral("/dev/shm") + name;
    const Outcome outcome =
        run(QString::fromUtf8(c.mode), false, {QStringLiteral("hold-report"), name});
    const bool left = QFileInfo::exists(atName);
    ::shm_unlink(QFile::encodeName(name).constData());

    ASSERT_TRUE(outcome.finished) << outcome.standardError.toStdString();
    EXPECT_EQ(outcome.status, QProcess::CrashExit) << outcome.standardError.toStdString();
    EXPECT_EQ(outcome.exitCode, c.signal);
    EXPECT_FALSE(left) << "the held name stayed";
    EXPECT_FALSE(outcome.standardError.contains(QStringLiteral("[Corvane] Crash")))
        << outcome.standardError.toStdString();
    // The dump came before the report step, complete, and is all the crash folder holds.
    const QStringList entries =
        QDir(crashFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    ASSERT_EQ(entries.size(), 1) << entries.join(' ').toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1\\.dmp$").arg(kUuid))
                    .match(entries.first())
                    .hasMatch())
        << entries.first().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, CrashReportHeldPastItsWait,
                         ::testing::Values(HeldReportCase{"null-write", SIGSEGV},
                                           HeldReportCase{"abort", SIGABRT}),
                         [](const auto &info) {
                             return std::string(sigabbrev_np(info.param.signal));
                         });

struct OverflowCase
{
    const char *mode;
    // Frames between the thread's start and the overflowing function ("" for none).
    const char *via;
    const char *alsoVia;
};

void PrintTo(const OverflowCase &c, std::ostream *os)
{
    *os << c.mode;
}

class CrashReportStackOverflow : public CrashReport,
                                 public ::testing::WithParamInterface<OverflowCase>
{
};

TEST_P(CrashReportStackOverflow, OnAWorkerThreadLeavesReportLineExitCodeThreeAndTheWholeStack)
{
    const OverflowCase &c = GetParam();
    const Outcome outcome = run(QString::fromUtf8(c.mode));
    ASSERT_TRUE(outcome.finished) << outcome.standardError.toStdString();
    EXPECT_FALSE(outcome.standardError.contains(QStringLiteral("no worker thread ran the kernel")));
    const QString dump = expectOneCompleteDump(outcome);
    ASSERT_FALSE(dump.isEmpty());

    const QString backtrace = backtraceOf(dump);
    EXPECT_TRUE(backtrace.contains(QStringLiteral("stop reason = signal SIGSEGV")))
        << backtrace.left(4000).toStdString();
    EXPECT_TRUE(backtrace.contains(QStringLiteral("Process %1 stopped").arg(outcome.pid)));
    EXPECT_TRUE(backtrace.contains(QStringLiteral("CrashProgram`crashprogram::recurseWithoutEnd")))
        << backtrace.left(4000).toStdString();
    // The crashed thread is the worker, and its stack is in the dump down to the thread's
    // start, however deep the recursion went.
    EXPECT_FALSE(backtrace.contains(QStringLiteral("CrashProgram`main")));
    for (const char *frame :
         {c.via, c.alsoVia, "CrashProgram`platform::(anonymous namespace)::runWithSignalStack",
          "libc.so.6`start_thread"}) {
        EXPECT_TRUE(backtrace.contains(QString::fromUtf8(frame)))
            << frame << "\n"
            << backtrace.right(4000).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    WorkerThreads, CrashReportStackOverflow,
    ::testing::Values(
        // A thread of our own.
        OverflowCase{"thread-stack-overflow", "CrashProgram`crashprogram::overflowWorkerStack", ""},
        // A worker of the ONNX Runtime environment's thread pool, which the backend's sessions
        // run on, started through our thread hook; the runtime's worker loop runs the kernel.
        OverflowCase{"ort-worker-stack-overflow", "CrashProgram`(anonymous namespace)::runWorker",
                     "libonnxruntime.so`"}),
    [](const auto &info) {
        QString name = QString::fromUtf8(info.param.mode);
        name.remove(QLatin1Char('-'));
        return name.toStdString();
    });

// The threads a crash program said it had just before its crash ("threads:"), and the one it
// said keeps every signal blocked ("silent:"; 0 for none).
std::set<std::uint32_t> announcedThreads(const QString &standardError, std::uint32_t &silent)
{
    std::set<std::uint32_t> threads;
    silent = 0;
    for (const QString &line : standardError.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("threads:"))) {
            threads.clear();
            for (const QString &id : line.mid(8).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                threads.insert(id.toUInt());
            }
        } else if (line.startsWith(QStringLiteral("silent: "))) {
            silent = line.mid(8).toUInt();
        }
    }
    return threads;
}

struct ThreadsCase
{
    const char *name;
    const char *mode;
    bool mainThreadCrashed;
    // LLDB's backtrace of every thread: every one unwinds to its start, the main thread's
    // through these frames (the run it waits in) to main. Null: LLDB is not asked.
    const char *mainThreadVia;
};

void PrintTo(const ThreadsCase &c, std::ostream *os)
{
    *os << c.name;
}

class CrashReportThreads : public CrashReport, public ::testing::WithParamInterface<ThreadsCase>
{
};

TEST_P(CrashReportThreads, DumpHoldsEveryThreadThatAnswersWithRegistersAndStack)
{
    const ThreadsCase &c = GetParam();
    const Outcome outcome = run(QString::fromUtf8(c.mode));
    ASSERT_TRUE(outcome.finished) << outcome.standardError.toStdString();
    const QString dump = expectOneCompleteDump(outcome);
    ASSERT_FALSE(dump.isEmpty());
    std::uint32_t silent = 0;
    const std::set<std::uint32_t> announced = announcedThreads(outcome.standardError, silent);
    ASSERT_GE(announced.size(), 3u) << outcome.standardError.toStdString();

    QFile file(dump);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const minidump::testing::DumpBytes bytes(file.readAll());
    const auto exception =
        bytes.at<minidump::ExceptionStream>(bytes.stream(minidump::kExceptionStream).location.rva);
    const auto pid = static_cast<std::uint32_t>(outcome.pid);
    EXPECT_EQ(exception.threadId == pid, c.mainThreadCrashed);
    const std::uint32_t list = bytes.stream(minidump::kThreadListStream).location.rva;
    const std::uint32_t memoryList = bytes.stream(minidump::kMemoryListStream).location.rva;
    std::set<std::pair<std::uint64_t, std::uint32_t>> regions;
    for (std::uint32_t i = 0; i < bytes.at<std::uint32_t>(memoryList); ++i) {
        const auto region = bytes.at<minidump::MemoryDescriptor>(memoryList + 4 + i * 16);
        regions.insert({region.startOfMemoryRange, region.memory.rva});
    }

    const std::uint32_t count = bytes.at<std::uint32_t>(list);
    std::set<std::uint32_t> listed;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto thread = bytes.at<minidump::Thread>(list + 4 + i * sizeof(minidump::Thread));
        SCOPED_TRACE(testing::Message() << "thread " << thread.threadId);
        EXPECT_TRUE(listed.insert(thread.threadId).second) << "listed twice";
        EXPECT_TRUE(announced.count(thread.threadId)) << "not a thread of the program";
        // The crashed thread first, with the record the exception names.
        if (i == 0) {
            EXPECT_EQ(thread.threadId, exception.threadId);
            EXPECT_EQ(thread.threadContext.rva, exception.threadContext.rva);
        }
        ASSERT_EQ(thread.threadContext.dataSize, sizeof(minidump::ContextAmd64));
        const auto context = bytes.at<minidump::ContextAmd64>(thread.threadContext.rva);
        EXPECT_EQ(context.contextFlags & minidump::kContextFloatingPoint,
                  minidump::kContextFloatingPoint);
        EXPECT_EQ(context.mxCsr & 0x1f80u, 0x1f80u);  // as every thread starts: exceptions masked
        EXPECT_NE(context.rip, 0u);
        // Its stack from just below its stack pointer, in the memory a debugger reads; after
        // an overflow the pointer lies in the guard below, and the stack starts above it.
        if (i == 0) {
            EXPECT_GE(thread.stack.startOfMemoryRange, context.rsp - minidump::kRedZoneBytes);
            EXPECT_LT(thread.stack.startOfMemoryRange, context.rsp + 1024 * 1024);
        } else {
            EXPECT_EQ(thread.stack.startOfMemoryRange, context.rsp - minidump::kRedZoneBytes);
        }
        EXPECT_GT(thread.stack.memory.dataSize, minidump::kRedZoneBytes);
        EXPECT_EQ(bytes.bytes(thread.stack.memory).size(), thread.stack.memory.dataSize);
        EXPECT_TRUE(regions.count({thread.stack.startOfMemoryRange, thread.stack.memory.rva}));
    }
    EXPECT_TRUE(listed.count(pid)) << "no main thread";
    EXPECT_FALSE(silent != 0 && listed.count(silent)) << "a silent thread cannot answer";
    // Its answer must not have cost the process: it is in the dump like the others.
    const QRegularExpressionMatch deep =
        QRegularExpression(QStringLiteral("^deep: (\\d+)$"), QRegularExpression::MultilineOption)
            .match(outcome.standardError);
    EXPECT_TRUE(!deep.hasMatch() || listed.count(deep.captured(1).toUInt())) << "deep thread";
    // Every thread but the silent one and the one writing the dump.
    std::set<std::uint32_t> missing;
    for (std::uint32_t id : announced) {
        if (!listed.count(id) && id != silent) {
            missing.insert(id);
        }
    }
    EXPECT_EQ(missing.size(), 1u) << ::testing::PrintToString(missing);

    if (!c.mainThreadVia) {
        return;
    }
    const QString backtrace = backtraceOfEveryThread(dump);
    const QStringList sections =
        backtrace.split(QRegularExpression(QStringLiteral("\n(?=[ *] thread #)")));
    int threads = 0;
    int mainThreads = 0;
    for (const QString &section : sections) {
        if (!section.contains(QRegularExpression(QStringLiteral("^[ *] thread #")))) {
            continue;
        }
        ++threads;
        SCOPED_TRACE(section.toStdString());
        // Past its top frame, down to where the thread began: main, or a thread's start.
        EXPECT_GE(section.count(QStringLiteral("\n    frame #")), 2);
        const bool main = section.contains(QStringLiteral("CrashProgram`main "));
        mainThreads += main;
        EXPECT_NE(main, section.contains(QStringLiteral("libc.so.6`start_thread")));
        if (main) {
            EXPECT_TRUE(section.contains(QString::fromUtf8(c.mainThreadVia)));
        }
    }
    EXPECT_EQ(mainThreads, 1);
    EXPECT_EQ(threads, static_cast<int>(count)) << backtrace.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrashReportThreads,
    ::testing::Values(
        ThreadsCase{"MainThreadWhileIdle", "null-write-among-threads", true, nullptr},
        ThreadsCase{"WorkerMidRun", "worker-null-write-mid-run", false,
                    "CrashProgram`runInference("},
        ThreadsCase{"StackOverflowOnAWorker", "thread-stack-overflow", false, nullptr},
        ThreadsCase{"PtraceRefused", "null-write-ptrace-refused", true, nullptr},
        ThreadsCase{"ThreadThatNeverAnswers", "null-write-beside-silent-thread", true, nullptr},
        ThreadsCase{"DeepThreadBesideACrash", "null-write-beside-deep-thread", true, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
