/*
 * Exercises BreakPadClient end to end on real folders: SetUp points TMPDIR at a fresh
 * QTemporaryDir that holds a resident file, and each test installs its own client on a folder
 * below it. The tests then check the folder's creation, mode and removal, the assertion reports
 * and the log lines, all read back through LogCapture. Log lines are compared whole through
 * expectedLine and sourceLineOf, so they depend on the exact message text in the client and
 * FileManager sources. Crash tests call handleCrash on the test thread, which blocks in the
 * thread's post until the callback has run, so results can be checked right after it. TearDown
 * restores the CrashHandlerThread wait time-out that some tests shorten.
 */
#include "Foundation/BreakPadSDK/BreakPadClient.h"

#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include "Foundation/BreakPadSDK/CrashHandlerThread.h"
#include "LogCapture.h"

using testsupport::expectedLine;
using testsupport::LogCapture;
using testsupport::sourceLineOf;

namespace {

// Upper bound for semaphore and polling waits; it only guards against a hang.
constexpr int kGenerousMs = 60000;

// One dumpFilePath case: a null folder or id pointer must give an empty expected text.
struct PathCase
{
    const wchar_t *folder;
    const wchar_t *id;
    const char *expected;
};

class DumpFilePath : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(DumpFilePath, JoinsFolderIdAndSuffixOrGivesEmpty)
{
    const PathCase &c = GetParam();
    EXPECT_EQ(BreakPadClient::dumpFilePath(DumpInfo{true, c.folder, c.id}),
              QString::fromUtf8(c.expected));
}

// The trailing-slash case expects "/home/u/Crash/abc.dmp", so joinPath adds no second separator.
// The third case holds a character outside the Basic Multilingual Plane, which fromWCharArray must
// decode whatever the width of wchar_t.
INSTANTIATE_TEST_SUITE_P(
    Cases, DumpFilePath,
    ::testing::Values(PathCase{L"C:/d", L"abc", "C:/d/abc.dmp"},
                      PathCase{L"/home/u/Crash/", L"abc", "/home/u/Crash/abc.dmp"},
                      PathCase{L"/tmp/\u00e9t\u00e9", L"\U0001F600",
                               "/tmp/\u00e9t\u00e9/\U0001F600.dmp"},
                      PathCase{L"C:/d", nullptr, ""}, PathCase{nullptr, L"abc", ""},
                      PathCase{nullptr, nullptr, ""}));

// Used with the logger's "[Category:Function" prefix to tell whether a function logged anything at
// all.
int countStartingWith(const LogCapture &capture, const QString &prefix)
{
    int count = 0;
    for (const QString &text : capture.texts()) {
        count += text.startsWith(prefix) ? 1 : 0;
    }
    return count;
}

// Reports of `condition` from the client's source. The file is named as its compiler saw it,
// which a compiler cache may have made relative to the build folder: its name is compared.
int countAssertions(const LogCapture &capture, const char *condition)
{
    // The condition is escaped so that "!" and "()" match literally, and it must match whole
    // between the quotes: counting "isInstalled()" does not count the "!isInstalled()" reports
    // from install.
    const QRegularExpression report(
        QStringLiteral("^!!A_ASSERT failed: \"%1\" in file (.*), line \\d+$")
            .arg(QRegularExpression::escape(QString::fromUtf8(condition))));
    const QString source = QFileInfo(QStringLiteral(CORVANE_BREAKPAD_CLIENT_SOURCE)).fileName();
    int count = 0;
    for (const QString &text : capture.texts()) {
        const QRegularExpressionMatch match = report.match(text);
        // Only file names are compared, so an absolute and a build-relative path to the client
        // source both count.
        count += match.hasMatch() && QFileInfo(match.captured(1)).fileName() == source ? 1 : 0;
    }
    return count;
}

class BreakPadClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // The temporary folder gets a resident, so it is never "empty" and never removed.
        m_previousTmp = qgetenv("TMPDIR");
        // On Unix, QStandardPaths::TempLocation follows TMPDIR, so relative and empty dump folders
        // land inside m_root.
        qputenv("TMPDIR", m_root.path().toUtf8());
        QFile marker(m_root.path() + QStringLiteral("/resident"));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    }
    void TearDown() override
    {
        // Put back so that a 50 ms time-out set by one test does not carry over into later tests.
        CrashHandlerThread::setWaitTimeoutForTesting(0);
        qputenv("TMPDIR", m_previousTmp);
    }

    // Two levels below the root, so install must create "app" as well as "Crash".
    QString folder() const { return m_root.path() + QStringLiteral("/app/Crash"); }
    // The exact debug line uninstall emits; its source line is found by searching the client
    // source, and the trailing true or false is the printed result of QDir::rmdir.
    QString removedLine(const QString &path, bool result) const
    {
        return expectedLine(
            QStringLiteral("BreakPadClient"), QStringLiteral("BreakPadClient::uninstall"),
            sourceLineOf(CORVANE_BREAKPAD_CLIENT_SOURCE, QStringLiteral("<< \"Removed\"")),
            QStringLiteral("Removed \"%1\" as the program is exiting normally. %2")
                .arg(path, result ? QStringLiteral("true") : QStringLiteral("false")));
    }

    QTemporaryDir m_root;
    QByteArray m_previousTmp;
};

// Other tests build their own BreakPadClient objects, so the singleton stays uninstalled here.
TEST_F(BreakPadClientTest, InstanceIsOneProcessWideClient)
{
    BreakPadClient *first = BreakPadClient::instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(BreakPadClient::instance(), first);
    EXPECT_FALSE(first->isInstalled());
}

TEST_F(BreakPadClientTest, InstallCreatesTheFolderAndUninstallRemovesItWhenEmpty)
{
    LogCapture capture;
    BreakPadClient sut;
    sut.install(folder(), [](bool, QString) {});
    EXPECT_TRUE(sut.isInstalled());
    EXPECT_TRUE(QDir(folder()).exists());
    sut.uninstall();
    EXPECT_FALSE(sut.isInstalled());
    EXPECT_FALSE(QDir(folder()).exists());
    EXPECT_TRUE(capture.texts().contains(removedLine(folder(), true)));
    EXPECT_EQ(countStartingWith(capture, QStringLiteral("!!A_ASSERT")), 0);
}

// A finished ".dmp" file is not removed by uninstall, so the folder is not empty: rmdir is never
// tried and uninstall logs nothing.
TEST_F(BreakPadClientTest, UninstallKeepsAFolderThatHoldsAFileAndSaysNothing)
{
    LogCapture capture;
    BreakPadClient sut;
    sut.install(folder(), [](bool, QString) {});
    QFile visible(folder() + QStringLiteral("/earlier.dmp"));
    ASSERT_TRUE(visible.open(QIODevice::WriteOnly));
    visible.close();
    sut.uninstall();
    EXPECT_TRUE(QDir(folder()).exists());
    EXPECT_EQ(
        countStartingWith(capture, QStringLiteral("[BreakPadClient:BreakPadClient::uninstall")), 0);
}

// QDir::isEmpty uses default filters that skip hidden entries, so uninstall tries rmdir. That
// fails because the folder still holds the file, and the log shows false.
TEST_F(BreakPadClientTest, HiddenFileAloneCountsAsEmptyButTheFailedRemovalIsReported)
{
    LogCapture capture;
    BreakPadClient sut;
    sut.install(folder(), [](bool, QString) {});
    QFile hidden(folder() + QStringLiteral("/.hidden"));
    ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
    hidden.close();
    sut.uninstall();
    EXPECT_TRUE(QFile::exists(hidden.fileName()));
    EXPECT_TRUE(capture.texts().contains(removedLine(folder(), false)));
}

// A file named like an unfinished dump is deleted before the emptiness check, which is why the
// folder can then go as well.
TEST_F(BreakPadClientTest, UninstallRemovesWhatAFailedDumpLeftAndThenTheEmptyFolder)
{
    LogCapture capture;
    BreakPadClient sut;
    sut.install(folder(), [](bool, QString) {});
    QFile unfinished(folder() + QStringLiteral("/") +
                     QUuid::createUuid().toString(QUuid::WithoutBraces) +
                     QStringLiteral(".dmp.tmp"));
    ASSERT_TRUE(unfinished.open(QIODevice::WriteOnly));
    unfinished.write("MDMP");
    unfinished.close();
    sut.uninstall();
    EXPECT_FALSE(QFile::exists(unfinished.fileName()));
    EXPECT_FALSE(QDir(folder()).exists());
    EXPECT_TRUE(capture.texts().contains(removedLine(folder(), true)));
}

// The folder is made, and said to be made, by the shared helper; whatever it made is then for
// the owner alone, also under a umask that takes nothing away.
TEST_F(BreakPadClientTest, MissingFolderIsMadeWithTheHelpersTwoLinesAndIsOwnerOnlyWhateverTheUmask)
{
    // Above them, a folder that exists already keeps its mode.
    const QString existing = m_root.path() + QStringLiteral("/shared");
    // An existing parent with mode 0755; it is not among the missing folders, so install must
    // leave its mode alone.
    ASSERT_TRUE(QDir().mkdir(existing));
    ASSERT_EQ(::chmod(QFile::encodeName(existing).constData(), 0755), 0);
    const QString dumps = existing + QStringLiteral("/app/Crash");
    const auto modeOf = [](const QString &path) {
        struct stat status
        {
        };
        return ::stat(QFile::encodeName(path).constData(), &status) == 0
                   ? static_cast<int>(status.st_mode & 07777)
                   : -1;
    };
    const auto helperLine = [&](const char *needle, const char *tail) {
        return expectedLine(QStringLiteral("FileManager"),
                            QStringLiteral("FileManager::makeSureFolderExists"),
                            sourceLineOf(CORVANE_FILEMANAGER_SOURCE, QString::fromUtf8(needle)),
                            QStringLiteral("makeSureFolderExists: \"%1\" %2").arg(dumps, tail));
    };

    LogCapture capture;
    BreakPadClient sut;
    // With umask 0 nothing masks the new folders, so the 0700 seen afterwards must come from
    // install itself.
    const mode_t previous = ::umask(0);
    sut.install(dumps, [](bool, QString) {});
    // Restoring the umask returns the value in force after install, which shows install put back
    // the umask it had changed.
    const mode_t during = ::umask(previous);
    EXPECT_EQ(during, 0u) << "the umask is put back";
    // Exactly these two helper lines means the dump folder was created once, by
    // makeSureFolderExists.
    const QStringList lines = capture.texts().filter(QStringLiteral("makeSureFolderExists"));
    EXPECT_EQ(lines, (QStringList{
                         helperLine("is not existed before", "is not existed before. Creating..."),
                         helperLine("has been created", "has been created.")}));
    EXPECT_EQ(modeOf(existing), 0755);
    EXPECT_EQ(modeOf(existing + QStringLiteral("/app")), 0700);
    EXPECT_EQ(modeOf(dumps), 0700);
    sut.uninstall();

    // Made already, it is left as it is, and nothing is said.
    ASSERT_TRUE(QDir().mkpath(dumps));
    // A dump folder that already exists, given 0750: it has nothing missing to restrict, so it
    // keeps 0750 and the helper logs nothing.
    ASSERT_EQ(::chmod(QFile::encodeName(dumps).constData(), 0750), 0);
    LogCapture again;
    BreakPadClient second;
    second.install(dumps, [](bool, QString) {});
    EXPECT_EQ(again.texts().filter(QStringLiteral("makeSureFolderExists")), QStringList{});
    EXPECT_EQ(modeOf(dumps), 0750);
    second.uninstall();
}

TEST_F(BreakPadClientTest, RelativeFolderLandsBelowTheTemporaryFolder)
{
    LogCapture capture;
    const QString relative =
        QStringLiteral("crash-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString expected = QDir::cleanPath(
        QStandardPaths::writableLocation(QStandardPaths::TempLocation) + "/" + relative);
    // Confirms the TMPDIR redirection took effect; without it the test would create folders in the
    // real temporary folder.
    ASSERT_TRUE(expected.startsWith(m_root.path()));
    BreakPadClient sut;
    sut.install(relative, [](bool, QString) {});
    EXPECT_TRUE(QDir(expected).exists());
    sut.uninstall();
    EXPECT_TRUE(capture.texts().contains(removedLine(expected, true)));
    EXPECT_EQ(countStartingWith(capture, QStringLiteral("!!A_ASSERT")), 0);
}

// An empty folder is relative, so install turns it into cleanPath(temp + "/"), which is the
// temporary folder itself. The assertion is reported once, but installation still goes ahead.
TEST_F(BreakPadClientTest, EmptyFolderIsReportedAndTheTemporaryFolderItselfIsUsed)
{
    LogCapture capture;
    BreakPadClient sut;
    sut.install(QString(), [](bool, QString) {});
    EXPECT_TRUE(sut.isInstalled());
    EXPECT_EQ(countAssertions(capture, "!dumpFolder.isEmpty()"), 1);
    EXPECT_EQ(countStartingWith(capture, QStringLiteral("!!A_ASSERT")), 1);
    sut.uninstall();
    // The temporary folder holds the resident file: it stays, and nothing says "Removed".
    EXPECT_TRUE(QDir(m_root.path()).exists());
    EXPECT_EQ(
        countStartingWith(capture, QStringLiteral("[BreakPadClient:BreakPadClient::uninstall")), 0);
}

// The second install returns before touching any folder or the callback. The crash then reaches
// only the first callback, synchronously, because the post waits for the thread to end.
TEST_F(BreakPadClientTest, SecondInstallIsReportedAndKeepsTheFirstFolderAndCallback)
{
    LogCapture capture;
    BreakPadClient sut;
    int firstCalls = 0;
    int secondCalls = 0;
    sut.install(folder(), [&](bool, QString) { ++firstCalls; });
    sut.install(m_root.path() + QStringLiteral("/other"), [&](bool, QString) { ++secondCalls; });
    EXPECT_EQ(countAssertions(capture, "!isInstalled()"), 1);
    EXPECT_FALSE(QDir(m_root.path() + QStringLiteral("/other")).exists());
    EXPECT_TRUE(sut.handleCrash(DumpInfo{true, L"/d", L"id"}));
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0);
    sut.uninstall();
}

// uninstall and handleCrash each report "isInstalled()" once, so the count is 2.
TEST_F(BreakPadClientTest, UninstallAndHandleCrashWhenNotInstalledAreReportedAndChangeNothing)
{
    LogCapture capture;
    BreakPadClient sut;
    sut.uninstall();
    EXPECT_FALSE(sut.handleCrash(DumpInfo{true, L"/d", L"id"}));
    EXPECT_EQ(countAssertions(capture, "isInstalled()"), 2);
    EXPECT_FALSE(sut.isInstalled());
}

// The handled crash sets m_crashed, so uninstall takes the exitInterrupted path and its warning
// appears once, even though the thread has already ended.
TEST_F(BreakPadClientTest, HandledCrashGoesToTheCallbackAndUninstallThenStopsTheThreadAbnormally)
{
    LogCapture capture;
    BreakPadClient sut;
    bool succeeded = false;
    QString path;
    sut.install(folder(), [&](bool ok, QString file) {
        succeeded = ok;
        path = file;
    });
    EXPECT_TRUE(sut.handleCrash(DumpInfo{true, L"/d/Crash", L"abc"}));
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(path, QStringLiteral("/d/Crash/abc.dmp"));
    sut.uninstall();
    EXPECT_EQ(
        countStartingWith(
            capture, QStringLiteral("[CrashHandlerThread:CrashHandlerThread::exitInterrupted")),
        1);
    EXPECT_FALSE(sut.isInstalled());
}

// The removal line must come after the warning, because the destructor warns before it calls
// uninstall.
TEST_F(BreakPadClientTest, DestructorOfAnInstalledClientWarnsAndUninstalls)
{
    LogCapture capture;
    {
        BreakPadClient sut;
        sut.install(folder(), [](bool, QString) {});
    }
    const QString warning = expectedLine(
        QStringLiteral("BreakPadClient"), QStringLiteral("BreakPadClient::~BreakPadClient"),
        sourceLineOf(CORVANE_BREAKPAD_CLIENT_SOURCE, QStringLiteral("Breakpad is still installed")),
        QStringLiteral("Breakpad is still installed while destructing BreakPadClient. This is not "
                       "the recommended configuration."));
    const QStringList texts = capture.texts();
    const qsizetype warningAt = texts.indexOf(warning);
    ASSERT_GE(warningAt, 0);
    EXPECT_GT(texts.indexOf(removedLine(folder(), true)), warningAt);
    EXPECT_FALSE(QDir(folder()).exists());
}

// With a 50 ms wait, handleCrash returns while the callback is still blocked. Because a crash was
// handed over, the destructor neither warns nor uninstalls, and disposeThread parks the running
// thread object instead of deleting it.
TEST_F(BreakPadClientTest, ClientWhoseCrashTimedOutIsDestroyedWithoutDestroyingTheRunningThread)
{
    CrashHandlerThread::setWaitTimeoutForTesting(50);
    LogCapture capture;
    QSemaphore entered;
    QSemaphore release;
    QSemaphore done;
    {
        BreakPadClient sut;
        sut.install(folder(), [&](bool, QString) {
            entered.release();
            release.acquire();
            done.release();
        });
        EXPECT_TRUE(sut.handleCrash(DumpInfo{true, L"/d", L"id"}));
        ASSERT_TRUE(entered.tryAcquire(1, kGenerousMs));
    }
    // Had the running thread's object been destroyed, Qt would have ended the process.
    EXPECT_EQ(countStartingWith(capture, QStringLiteral("[BreakPadClient:BreakPadClient::~")), 0);
    // Lets the blocked callback finish on the abandoned thread.
    release.release();
    EXPECT_TRUE(done.tryAcquire(1, kGenerousMs));
    // The abandoned thread still finishes its handling: its line comes after the callback.
    QElapsedTimer waited;
    waited.start();
    // Polled because the run line is emitted only when run's scope ends, on the other thread,
    // after the callback has returned.
    while (countStartingWith(capture,
                             QStringLiteral("[CrashHandlerThread:CrashHandlerThread::run")) == 0 &&
           !waited.hasExpired(kGenerousMs)) {
        QThread::msleep(1);
    }
    EXPECT_EQ(
        countStartingWith(capture, QStringLiteral("[CrashHandlerThread:CrashHandlerThread::run")),
        1);
}

}  // namespace
