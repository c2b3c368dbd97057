/*
 * Tests FileManager's path-string helpers against a table of inputs and expected outputs, then
 * checks joinPath, joinSuffix and applicationDirectory directly. The last group checks
 * makeSureFolderExists on a real temporary folder. It compares both the folders left on disk and
 * the exact log lines that LogCapture collects. Each expected log line carries a source line
 * number, which is found by searching the FileManager source for a phrase, so the tests follow
 * that text rather than fixed numbers.
 */
#include "Component/DataManagement/FileManager/FileManager.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "LogCapture.h"

using testsupport::expectedLine;
using testsupport::LogCapture;
using testsupport::sourceLineOf;

namespace {

// One table row: the function under test, a name printed only on failure, and UTF-8 input and
// expected output.
struct Case
{
    QString (*op)(const QString &);
    const char *name;
    const char *input;
    const char *expected;
};

// Each wrapper gives a FileManager function the single QString-to-QString signature that Case::op
// points to.
QString tag(const QString &p) { return FileManager::sourceFileTag(p); }
QString file(const QString &p) { return FileManager::fileName(p); }
QString noSuffix(const QString &p) { return FileManager::removeSuffix(p); }
QString baseName(const QString &p) { return FileManager::fileNameWithoutSuffix(p); }
QString trimTrailing(const QString &p) { return FileManager::trimTrailingSlashes(p); }
QString trimSlashes(const QString &p) { return FileManager::trimSlashes(p); }
QString trimDots(const QString &p) { return FileManager::trimDots(p); }

class FileManagerStrings : public ::testing::TestWithParam<Case>
{
};

TEST_P(FileManagerStrings, GiveTheDocumentedResult)
{
    const Case &c = GetParam();
    // The name and quoted input in the failure text tell which of the many instantiated rows
    // failed.
    EXPECT_EQ(c.op(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected))
        << c.name << "(\"" << c.input << "\")";
}

// "/x/archive.tar.gz" gives "archive.tar", so only the last suffix goes, and "/x/.hidden" gives ""
// because the whole name counts as a suffix. sourceFileTag splits on backslashes too, but fileName
// keeps "a\\b" whole.
INSTANTIATE_TEST_SUITE_P(
    Table, FileManagerStrings,
    ::testing::Values(
        Case{tag, "sourceFileTag", "C:\\src\\Corvane\\CorvaneMain.cpp", "CorvaneMain"},
        Case{tag, "sourceFileTag", "C:/src\\mixed/CorvaneService.cpp", "CorvaneService"},
        Case{tag, "sourceFileTag", "/src/Base/Core/Common/SingletonDefine.h", "SingletonDefine"},
        Case{tag, "sourceFileTag", "/x/archive.tar.gz", "archive.tar"},
        Case{tag, "sourceFileTag", "/x/.hidden", ""},
        Case{tag, "sourceFileTag", "/x/name.", "name"},
        Case{tag, "sourceFileTag", "a/b/", "b"},
        Case{tag, "sourceFileTag", "", ""},
        Case{tag, "sourceFileTag", "plain", "plain"},
        Case{file, "fileName", "///", ""},
        Case{file, "fileName", "", ""},
        Case{file, "fileName", "a/b.c/", "b.c"},
        Case{file, "fileName", "a\\b", "a\\b"},
        Case{noSuffix, "removeSuffix", "x.y/z", "x.y/z"},
        Case{noSuffix, "removeSuffix", "a/b.c/", "a/b"},
        Case{noSuffix, "removeSuffix", "a/b.tar.gz", "a/b.tar"},
        Case{baseName, "fileNameWithoutSuffix", "dir.d/file", "file"},
        Case{trimTrailing, "trimTrailingSlashes", "a/b//", "a/b"},
        Case{trimTrailing, "trimTrailingSlashes", "a\\ /", "a\\ "},
        Case{trimSlashes, "trimSlashes", "//a/b//", "a/b"},
        Case{trimDots, "trimDots", "..x..", "x"},
        Case{trimDots, "trimDots", "...", ""}));

// Only the second part's outer slashes are trimmed: "a" + "//b//c//" gives "a/b//c", keeping the
// inner double slash; an empty first part still yields a leading "/".
TEST(FileManager, JoinPathPutsExactlyOneSlashAtTheSeam)
{
    EXPECT_EQ(FileManager::joinPath("C:/a/", "/b/"), QStringLiteral("C:/a/b"));
    EXPECT_EQ(FileManager::joinPath("", "x"), QStringLiteral("/x"));
    EXPECT_EQ(FileManager::joinPath("a", ""), QStringLiteral("a/"));
    EXPECT_EQ(FileManager::joinPath("a", "//b//c//"), QStringLiteral("a/b//c"));
    EXPECT_EQ(FileManager::joinPath("/root", "x"), QStringLiteral("/root/x"));
}

TEST(FileManager, JoinSuffixPutsExactlyOneDot)
{
    // A leading dot on the suffix is optional; "dir/" + "..x.." gives "dir.x", dropping the base's
    // trailing slash and the dots around the suffix.
    EXPECT_EQ(FileManager::joinSuffix("dump", ".dmp"), FileManager::joinSuffix("dump", "dmp"));
    EXPECT_EQ(FileManager::joinSuffix("dump", "dmp"), QStringLiteral("dump.dmp"));
    EXPECT_EQ(FileManager::joinSuffix("dir/", "..x.."), QStringLiteral("dir.x"));
}

TEST(FileManager, ApplicationDirectoryIsTheExecutablesFolder)
{
    int argc = 1;
    char name[] = "FileManager_test";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    EXPECT_EQ(FileManager::applicationDirectory().absolutePath(),
              QFileInfo(QCoreApplication::applicationFilePath()).absolutePath());
    EXPECT_TRUE(FileManager::applicationDirectory().exists(QStringLiteral("FileManager_test")));
}

class MakeSureFolderExists : public ::testing::Test
{
protected:
    // Builds the exact expected log line: category, function, the source line holding `needle`,
    // and the message with the quoted path and its tail.
    QString line(const char *needle, const QString &path, const char *tail) const
    {
        return expectedLine(QStringLiteral("FileManager"),
                            QStringLiteral("FileManager::makeSureFolderExists"),
                            sourceLineOf(kSource, QString::fromUtf8(needle)),
                            QStringLiteral("makeSureFolderExists: \"%1\" %2").arg(path, tail));
    }
    // kSource is the file that sourceLineOf searches for each needle.
    static constexpr const char *kSource = CORVANE_FILEMANAGER_SOURCE;
    // Each test gets a fresh temporary folder and its own capture, so messages from one test never
    // reach another.
    QTemporaryDir dir;
    LogCapture capture;
};

TEST_F(MakeSureFolderExists, ExistingFolderWritesNothing)
{
    FileManager::makeSureFolderExists(dir.path());
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST_F(MakeSureFolderExists, MissingNestedPathCreatesEveryLevelAndWritesBothLines)
{
    // Three missing levels below the temporary folder; a single call must create them all.
    const QString path = dir.filePath("a/b/c");
    FileManager::makeSureFolderExists(path);
    EXPECT_TRUE(QDir(path).exists());
    EXPECT_EQ(capture.texts(),
              (QStringList{line("is not existed before", path, "is not existed before. Creating..."),
                           line("has been created", path, "has been created.")}));
    // Both lines must be info-level, not warnings.
    for (const auto &m : capture.messages()) {
        EXPECT_EQ(m.type, QtInfoMsg);
    }
}

TEST_F(MakeSureFolderExists, RelativePathIsResolvedAgainstTheCurrentFolder)
{
    // The current folder is restored before the check so later tests keep their folder; the ASSERT
    // only returns when setCurrent failed and nothing changed.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    FileManager::makeSureFolderExists(QStringLiteral("rel/sub"));
    QDir::setCurrent(previous);
    EXPECT_TRUE(QDir(dir.filePath("rel/sub")).exists());
}

TEST_F(MakeSureFolderExists, FileAtThePathCountsAsExisting)
{
    // A regular file at the path counts as existing: nothing is logged and the file is not
    // replaced.
    const QString path = dir.filePath("file");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    FileManager::makeSureFolderExists(path);
    EXPECT_TRUE(QFileInfo(path).isFile());
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST_F(MakeSureFolderExists, FailedCreationWritesOnlyTheFirstLine)
{
    // A path below a regular file cannot be created.
    const QString blocker = dir.filePath("blocker");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // "child" lies under a regular file, so creation fails and no "has been created" line follows.
    const QString path = blocker + "/child";
    FileManager::makeSureFolderExists(path);
    EXPECT_EQ(capture.texts(),
              (QStringList{line("is not existed before", path, "is not existed before. Creating...")}));
}

TEST_F(MakeSureFolderExists, EmptyPathCountsAsMissingAndCannotBeCreated)
{
    // An empty path is logged as "" with the first line only.
    FileManager::makeSureFolderExists(QString());
    EXPECT_EQ(capture.texts(),
              (QStringList{line("is not existed before", QString(), "is not existed before. Creating...")}));
}

}  // namespace
