/*
 * Tests the one-time flag behind the application-data choice, then FileManager's folder getters.
 * The RetryableOnce tests run in this process and use hand-opened gates to fix the order in which
 * threads meet the flag. The application-data choice is made once per process, so each choice and
 * tree case forks a fresh child through inFreshProcess. The child sets its home, names its
 * application object, runs the case body under a LogCapture, and streams the returned strings and
 * captured messages to a file that the parent reads back in the same order. The temporary-root
 * cases redirect TMPDIR to a private folder and check which folders and log lines each getter
 * produces.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDataStream>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Component/DataManagement/FileManager/FileManager.h"
#include "Component/DataManagement/FileManager/RetryableOnce.h"
#include "LogCapture.h"

using testsupport::CapturedMessage;
using testsupport::expectedLine;
using testsupport::LogCapture;
using testsupport::sourceLineOf;

namespace {

// --- The one-time flag --------------------------------------------------------------------------

TEST(RetryableOnce, RunsTheFunctionOnlyOnce)
{
    RetryableOnce sut;
    int runs = 0;
    sut.call([&] { ++runs; });
    // The flag is already set here, so this lambda is skipped and runs stays at 1.
    sut.call([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(sut.isDone());
}

TEST(RetryableOnce, AThrowingAttemptLeavesTheFlagUnsetSoTheNextCallRunsAgain)
{
    RetryableOnce sut;
    // The exception passes out of call unchanged and leaves the flag unset, so the next call below
    // runs its function.
    EXPECT_THROW(sut.call([] { throw std::runtime_error("first attempt"); }), std::runtime_error);
    EXPECT_FALSE(sut.isDone());
    int runs = 0;
    sut.call([&] { ++runs; });
    sut.call([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(sut.isDone());
}

// A gate the test opens by hand, so no assertion depends on how fast threads run.
class Gate
{
public:
    // The flag is set under the mutex before notify_all, so a waiter testing its predicate cannot
    // miss the change. A gate never closes again, so later waits return at once.
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers both a gate opened before wait is reached and spurious wakeups.
        m_changed.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

TEST(RetryableOnce, CallersArrivingDuringTheRunWaitForItAndDoNotRunAgain)
{
    RetryableOnce sut;
    Gate started;
    Gate release;
    std::atomic<bool> finished{false};
    std::atomic<int> runs{0};
    // The first caller stays inside its function until release opens, which keeps the run in
    // progress while the late callers start.
    std::thread first([&] {
        sut.call([&] {
            ++runs;
            started.open();
            release.wait();
            finished = true;
        });
    });
    // Waiting here makes sure the first run has begun before any late caller is created.
    started.wait();
    std::vector<std::thread> late;
    std::atomic<int> sawUnfinished{0};
    for (int i = 0; i < 4; ++i) {
        late.emplace_back([&] {
            sut.call([&] { ++runs; });
            // Returning before the first run ended would let a caller use a half-made result.
            if (!finished) {
                ++sawUnfinished;
            }
        });
    }
    // The first run sets finished before its function returns, so any late caller that returns
    // afterwards sees it true.
    release.open();
    first.join();
    for (std::thread &t : late) {
        t.join();
    }
    // One run in all, and no late caller came back while the first run was still unfinished.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sawUnfinished, 0);
}

TEST(RetryableOnce, AWaitingCallerRetriesWhenTheRunningAttemptThrows)
{
    RetryableOnce sut;
    Gate started;
    Gate release;
    std::atomic<int> runs{0};
    // The failing attempt catches its own exception, so its thread ends normally and can be
    // joined.
    std::thread failing([&] {
        try {
            sut.call([&] {
                started.open();
                release.wait();
                throw std::runtime_error("failed attempt");
            });
        } catch (const std::runtime_error &) {
        }
    });
    started.wait();
    // This caller starts while the failing attempt is held. Whether it waits or arrives after the
    // failure, it must run its own function exactly once.
    std::thread waiting([&] { sut.call([&] { ++runs; }); });
    release.open();
    failing.join();
    waiting.join();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(sut.isDone());
}

// --- The application-data choice, one fresh process per case -------------------------------------

struct ChildOutcome
{
    // Stays -1 when the fork fails or the child does not exit normally, such as when a signal
    // kills it. Otherwise it is the child's exit code: 0, 3 when the outcome file cannot be
    // opened, or 4 when anything throws.
    int status = -1;
    QStringList values;
    QList<CapturedMessage> logs;
};

// Runs `body` in a forked copy of this process whose home and data folder are `home` and
// whose application object carries the product's names. The choice is made once per process,
// so only a fresh process shows it; this process's own state stays untouched.
ChildOutcome inFreshProcess(const QString &home, const std::function<QStringList()> &body)
{
    // Created before the fork, so parent and child share the path. The parent's object removes the
    // folder when this function returns.
    QTemporaryDir exchange;
    const QString outcomeFile = exchange.filePath(QStringLiteral("outcome"));
    // Empties stdio buffers so output buffered before the fork is not written a second time by the
    // child.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 0;
        try {
            const QByteArray root = home.toUtf8();
            // With HOME and the XDG folders pointed at `home`, the standard data location resolves
            // below it, which the expected paths in the tests rely on.
            setenv("HOME", root.constData(), 1);
            setenv("XDG_DATA_HOME", (root + "/.local/share").constData(), 1);
            setenv("XDG_CONFIG_HOME", (root + "/.config").constData(), 1);
            // argc and argv must stay valid for as long as the application object lives, so they
            // are locals of this same scope.
            int argc = 1;
            char name[] = "FileManager_test";
            char *argv[] = {name, nullptr};
            QCoreApplication app(argc, argv);
            QCoreApplication::setOrganizationName(QStringLiteral("Varnholt"));
            QCoreApplication::setApplicationName(QStringLiteral("Corvane"));
            QStringList values;
            QList<CapturedMessage> logs;
            {
                LogCapture capture;
                values = body();
                logs = capture.messages();
            }
            QFile out(outcomeFile);
            if (!out.open(QIODevice::WriteOnly)) {
                code = 3;
            } else {
                QDataStream stream(&out);
                // Layout: the value list, the message count, then five fields per message, with
                // type and line as qint32. The parent reads exactly this order.
                stream << values << qint32(logs.size());
                for (const CapturedMessage &m : logs) {
                    stream << qint32(m.type) << m.file << m.function << qint32(m.line) << m.text;
                }
            }
        } catch (...) {
            code = 4;
        }
        // _exit neither flushes stdio nor runs exit handlers, so buffers are flushed by hand
        // first.
        std::fflush(nullptr);
        _exit(code);
    }
    ChildOutcome outcome;
    // On a failed fork the outcome keeps status -1, so the caller's status assertion also fails.
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return outcome;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    QFile in(outcomeFile);
    // A child that died before writing leaves no file, so values and logs stay empty and the
    // status check reports the failure.
    if (in.open(QIODevice::ReadOnly)) {
        QDataStream stream(&in);
        qint32 count = 0;
        stream >> outcome.values >> count;
        for (qint32 i = 0; i < count; ++i) {
            CapturedMessage m{};
            qint32 type = 0;
            qint32 line = 0;
            stream >> type >> m.file >> m.function >> line >> m.text;
            m.type = QtMsgType(type);
            m.line = line;
            outcome.logs.append(m);
        }
    }
    return outcome;
}

QString legacyLine(const QString &path)
{
    // The exact text of the single debug line the choice writes, with the chosen path quoted.
    return QStringLiteral("[FileManager] Using legacy app data path: \"%1\"").arg(path);
}

QString standardLine(const QString &path)
{
    return QStringLiteral("[FileManager] Using standard app data path: \"%1\"").arg(path);
}

// `name` becomes the generated test name; `expectLegacy` tells which folder the choice should
// take.
struct ChoiceCase
{
    const char *name;
    bool legacyExists;
    bool standardExists;
    bool expectLegacy;
};

class AppDataChoice : public ::testing::TestWithParam<ChoiceCase>
{
protected:
    // The legacy folder sits directly in home; the standard one sits under the XDG data folder
    // plus the organisation and application names the child sets.
    QString legacy() const { return home.path() + QStringLiteral("/ZUV_Studio"); }
    QString standard() const
    {
        return home.path() + QStringLiteral("/.local/share/Varnholt/Corvane");
    }
    // A new temporary home for each test case, removed when the fixture is destroyed.
    QTemporaryDir home;
};

TEST_P(AppDataChoice, TakesTheLegacyFolderOnlyWhenItAloneExists)
{
    const ChoiceCase &c = GetParam();
    // The folders are made in the parent before the fork, so the child sees them when it makes its
    // choice.
    if (c.legacyExists) {
        ASSERT_TRUE(QDir().mkpath(legacy()));
    }
    if (c.standardExists) {
        ASSERT_TRUE(QDir().mkpath(standard()));
    }
    // The path is read before the choice as well, to show it is empty until initAppDataPath
    // returns.
    const ChildOutcome outcome = inFreshProcess(home.path(), [] {
        const QString before = FileManager::appDataPath();
        FileManager::initAppDataPath();
        return QStringList{before, FileManager::appDataPath()};
    });
    ASSERT_EQ(outcome.status, 0);
    const QString chosen = c.expectLegacy ? legacy() : standard();
    EXPECT_EQ(outcome.values, (QStringList{QString(), chosen}));
    ASSERT_EQ(outcome.logs.size(), 1);
    EXPECT_EQ(outcome.logs[0].text, c.expectLegacy ? legacyLine(chosen) : standardLine(chosen));
    EXPECT_EQ(outcome.logs[0].type, QtDebugMsg);
    // The choice's line carries no file or function context, unlike the creation lines checked
    // further down.
    EXPECT_EQ(outcome.logs[0].file, QString());
    EXPECT_EQ(outcome.logs[0].function, QString());
    // The choice creates neither folder.
    EXPECT_EQ(QDir(legacy()).exists(), c.legacyExists);
    EXPECT_EQ(QDir(standard()).exists(), c.standardExists);
}

INSTANTIATE_TEST_SUITE_P(Folders, AppDataChoice,
                         ::testing::Values(ChoiceCase{"LegacyOnly", true, false, true},
                                           ChoiceCase{"Both", true, true, false},
                                           ChoiceCase{"Neither", false, false, false},
                                           ChoiceCase{"StandardOnly", false, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AppDataChoiceOnce, ASecondCallWritesNothingAndKeepsTheChoiceWhenTheFoldersChange)
{
    QTemporaryDir home;
    const QString legacy = home.path() + QStringLiteral("/ZUV_Studio");
    const QString standard = home.path() + QStringLiteral("/.local/share/Varnholt/Corvane");
    ASSERT_TRUE(QDir().mkpath(standard));
    const ChildOutcome outcome = inFreshProcess(home.path(), [&] {
        FileManager::initAppDataPath();
        const QString first = FileManager::appDataPath();
        // Now the legacy folder alone exists: a fresh choice would take it.
        QDir().mkpath(legacy);
        QDir(standard).removeRecursively();
        FileManager::initAppDataPath();
        return QStringList{first, FileManager::appDataPath()};
    });
    ASSERT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.values, (QStringList{standard, standard}));
    ASSERT_EQ(outcome.logs.size(), 1);
    EXPECT_EQ(outcome.logs[0].text, standardLine(standard));
}

TEST(AppDataChoiceOnce, ConcurrentCallersShareOneChoiceAndOneLine)
{
    QTemporaryDir home;
    const QString legacy = home.path() + QStringLiteral("/ZUV_Studio");
    ASSERT_TRUE(QDir().mkpath(legacy));
    const ChildOutcome outcome = inFreshProcess(home.path(), [] {
        // Eight threads race into the first call; each must see the same legacy path, and only one
        // line may be logged.
        std::vector<QString> seen(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&seen, i] {
                FileManager::initAppDataPath();
                seen[i] = FileManager::appDataPath();
            });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        return QStringList(seen.begin(), seen.end());
    });
    ASSERT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.values, QStringList(8, legacy));
    ASSERT_EQ(outcome.logs.size(), 1);
    EXPECT_EQ(outcome.logs[0].text, legacyLine(legacy));
}

// --- The folder tree ----------------------------------------------------------------------------

struct Getter
{
    // A pointer to a static getter, paired with the exact tail expected after its root.
    QString (*get)();
    const char *tail;
};

// Every getter below the application-data folder with its exact folder names.
const Getter kAppDataTree[] = {
    {&FileManager::clientSetUpPath, "/ClientSetUp"},
    {&FileManager::crashPath, "/Crash"},
    {&FileManager::exportPath, "/export"},
    {&FileManager::logPath, "/log"},
    {&FileManager::travendelPath, "/Travendel"},
    {&FileManager::projectPath, "/project"},
    {&FileManager::instrumentPreviewSamplesPath, "/Instrument preview samples"},
    {&FileManager::stagingPath, "/staging"},
    {&FileManager::plimwrightPath, "/Plimwright"},
    {&FileManager::tempDownloadsPath, "/TempDownloads"},
    {&FileManager::userDefaultsPath, "/UserDefaults"},
    {&FileManager::userPath, "/user"},
    {&FileManager::korrimeshPath, "/Korrimesh"},
    {&FileManager::dostrafellPath, "/user/dostrafell"},
    {&FileManager::instrumentPath, "/user/instrument"},
    {&FileManager::samplePath, "/user/sample"},
    {&FileManager::templatePath, "/user/template"},
    {&FileManager::brellowinPath, "/user/brellowin"},
    {&FileManager::instrumentAudiosPath, "/user/instrument/audios"},
    {&FileManager::instrumentFilesPath, "/user/instrument/files"},
    {&FileManager::instrumentImagesPath, "/user/instrument/images"},
    {&FileManager::sampleAudiosPath, "/user/sample/audios"},
    {&FileManager::sampleFilesPath, "/user/sample/files"},
    {&FileManager::sampleImagesPath, "/user/sample/images"},
    {&FileManager::templateAudiosPath, "/user/template/audios"},
    {&FileManager::templateFilesPath, "/user/template/files"},
    {&FileManager::templateImagesPath, "/user/template/images"},
    {&FileManager::brellowinAudiosPath, "/user/brellowin/audios"},
    {&FileManager::brellowinImagesPath, "/user/brellowin/images"},
    {&FileManager::tempWorkspacePath, "/project/temp_workspace"},
    {&FileManager::workingDocumentPath, "/project/temp_workspace/working_document"},
};

// Builds the expected paths in table order, so the result compares index by index with treeNow.
QStringList treeBelow(const QString &root)
{
    QStringList out;
    for (const Getter &g : kAppDataTree) {
        out.append(root + QString::fromUtf8(g.tail));
    }
    return out;
}

QStringList treeNow()
{
    QStringList out;
    for (const Getter &g : kAppDataTree) {
        out.append(g.get());
    }
    return out;
}

// With no choice made, appDataPath is empty, so each getter gives its bare tail starting with "/"
// and logs nothing.
TEST(AppDataTree, BeforeTheChoiceEveryFolderHangsOffTheRootSlash)
{
    QTemporaryDir home;
    const ChildOutcome outcome = inFreshProcess(
        home.path(), [] { return QStringList{FileManager::appDataPath()} + treeNow(); });
    ASSERT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.values, QStringList{QString()} + treeBelow(QString()));
    EXPECT_TRUE(outcome.logs.isEmpty());
}

TEST(AppDataTree, EveryFolderLiesBelowTheChosenOneAndNothingIsCreated)
{
    QTemporaryDir home;
    const QString legacy = home.path() + QStringLiteral("/ZUV_Studio");
    ASSERT_TRUE(QDir().mkpath(legacy));
    const ChildOutcome outcome = inFreshProcess(home.path(), [] {
        FileManager::initAppDataPath();
        return treeNow();
    });
    ASSERT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.values, treeBelow(legacy));
    // The legacy folder stays empty: computing the tree's paths creates none of its folders.
    EXPECT_TRUE(QDir(legacy).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST(AppDataTree, BaseLocationsFollowTheHomeTheStandardFoldersAndTheExecutable)
{
    QTemporaryDir home;
    // The legacy folder is chosen, yet the companion's folder stays beside the standard one.
    ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/ZUV_Studio")));
    // The last value comes straight from the executable's path and serves as the reference for
    // both application-folder getters.
    const ChildOutcome outcome = inFreshProcess(home.path(), [] {
        FileManager::initAppDataPath();
        return QStringList{FileManager::legacyAppDataPath(),
                           FileManager::standardAppDataPath(),
                           FileManager::pellorantPath(),
                           FileManager::pellorantLogPath(),
                           FileManager::desktopPath(),
                           FileManager::applicationDirPath(),
                           FileManager::applicationDirAbsolutePath(),
                           QFileInfo(QCoreApplication::applicationFilePath()).absolutePath()};
    });
    ASSERT_EQ(outcome.status, 0);
    ASSERT_EQ(outcome.values.size(), 8);
    const QString data = home.path() + QStringLiteral("/.local/share");
    EXPECT_EQ(outcome.values[0], home.path() + QStringLiteral("/ZUV_Studio"));
    EXPECT_EQ(outcome.values[1], data + QStringLiteral("/Varnholt/Corvane"));
    // The companion folder stays beside the standard folder even though the legacy folder was
    // chosen.
    EXPECT_EQ(outcome.values[2], data + QStringLiteral("/Varnholt/Pellorant"));
    EXPECT_EQ(outcome.values[3], data + QStringLiteral("/Varnholt/Pellorant/log"));
    EXPECT_EQ(outcome.values[4], home.path() + QStringLiteral("/Desktop"));
    EXPECT_EQ(outcome.values[5], outcome.values[7]);
    EXPECT_EQ(outcome.values[6], outcome.values[7]);
}

// --- The temporary root --------------------------------------------------------------------------

// Points the system's temporary folder at a private one for the life of the object.
class PrivateTempFolder
{
public:
    // m_dir is declared first, so it is created under the original TMPDIR before that variable is
    // read and replaced.
    PrivateTempFolder()
        : m_previous(qgetenv("TMPDIR")), m_hadPrevious(qEnvironmentVariableIsSet("TMPDIR"))
    {
        qputenv("TMPDIR", m_dir.path().toUtf8());
    }
    ~PrivateTempFolder()
    {
        // m_hadPrevious tells an unset variable apart from one set to an empty value, so the exact
        // earlier state is restored. m_dir itself is removed only after this body runs.
        if (m_hadPrevious) {
            qputenv("TMPDIR", m_previous);
        } else {
            qunsetenv("TMPDIR");
        }
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
    bool m_hadPrevious;
};

// The getters below the temporary root, each with its exact folder name.
const Getter kTempTree[] = {
    {&FileManager::tempAudiosPath, "/Audios"},
    {&FileManager::tempParamsPath, "/Params"},
    {&FileManager::feedbackPath, "/Feedback"},
    {&FileManager::imageCachePath, "/ImageCache"},
    {&FileManager::tempInstrumentAudiosPath, "/InstrumentAudios"},
    {&FileManager::tempLorvikAudiosPath, "/LorvikAudios"},
    {&FileManager::tempLorvikParamsPath, "/LorvikParams"},
};

class TempRoot : public ::testing::Test
{
protected:
    // The temporary root the getters are expected to use inside the private TMPDIR.
    QString root() const { return temp.path() + QStringLiteral("/ZUV Studio"); }
    // The full expected log line from makeSureFolderExists. Its line number is found by searching
    // the file named by CORVANE_FILEMANAGER_SOURCE for `needle`.
    QString creationLine(const char *needle, const char *tail) const
    {
        return expectedLine(QStringLiteral("FileManager"),
                            QStringLiteral("FileManager::makeSureFolderExists"),
                            sourceLineOf(CORVANE_FILEMANAGER_SOURCE, QString::fromUtf8(needle)),
                            QStringLiteral("makeSureFolderExists: \"%1\" %2").arg(root(), tail));
    }
    PrivateTempFolder temp;
};

TEST_F(TempRoot, FirstGetterCreatesTheRootButNotItsOwnFolderAndLaterCallsWriteNothing)
{
    LogCapture capture;
    // systemTempPath follows the redirected TMPDIR.
    EXPECT_EQ(FileManager::systemTempPath(), temp.path());
    // This first call creates the root but not the Feedback folder inside it, and logs the two
    // creation lines.
    EXPECT_EQ(FileManager::feedbackPath(), root() + QStringLiteral("/Feedback"));
    EXPECT_TRUE(QDir(root()).exists());
    EXPECT_FALSE(QFileInfo::exists(root() + QStringLiteral("/Feedback")));
    EXPECT_EQ(
        capture.texts(),
        (QStringList{creationLine("is not existed before", "is not existed before. Creating..."),
                     creationLine("has been created", "has been created.")}));
    // From here the root already exists, so further getter calls must log nothing.
    capture.clear();
    EXPECT_EQ(FileManager::feedbackPath(), root() + QStringLiteral("/Feedback"));
    EXPECT_EQ(FileManager::tempRootPath(), root());
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST_F(TempRoot, EveryGetterBelowItRecreatesAMissingRootAndNamesItsFolderExactly)
{
    for (const Getter &g : kTempTree) {
        // Removes any root left by the previous getter, so each getter is shown recreating it.
        // When nothing exists, the first test short-circuits and no removal is attempted.
        ASSERT_TRUE(!QFileInfo::exists(root()) || QDir(root()).removeRecursively());
        LogCapture capture;
        EXPECT_EQ(g.get(), root() + QString::fromUtf8(g.tail));
        EXPECT_TRUE(QDir(root()).exists()) << g.tail;
        // Two creation lines for each getter, because each one found the root missing.
        EXPECT_EQ(capture.messages().size(), 2) << g.tail;
        // The recreated root is empty: no getter creates its own folder.
        EXPECT_EQ(QDir(root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList())
            << g.tail;
    }
}

}  // namespace
