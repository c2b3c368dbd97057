/*
 * Runs FileManager's disk operations against real trees in a temporary folder: copying, deleting
 * and removing folders, removing files by suffix, renaming, showing a file in the explorer,
 * listing folders and files, reading modification times and testing whether a path lies inside a
 * folder. Small helpers write and read files, make and read symbolic links, and flatten a tree
 * into relative paths, so checks compare whole listings before and after a call. The
 * FileOperations fixture gives each test its own folder and a LogCapture that most tests require
 * to stay empty. CurrentFolder and FakeExplorer change the current folder and PATH for one scope
 * and restore them when destroyed.
 */
#include <unistd.h>

#include <limits>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Component/DataManagement/FileManager/FileManager.h"
#include "LogCapture.h"

using testsupport::expectedLine;
using testsupport::LogCapture;
using testsupport::sourceLineOf;

namespace {

// True only if the file opened and every byte was written, so a short write fails the assertion
// that wraps the call.
bool write(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// A file that cannot be opened reads as a marker text, so a missing file never compares equal to
// expected content, empty content included.
QByteArray read(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Creates a symbolic link whose text is target as given, relative texts included; true only when
// the call returns 0.
bool makeLink(const QString &target, const QString &link)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) ==
           0;
}

QString linkText(const QString &link)
{
    char buffer[4096];
    // readlink writes no terminating zero, so exactly n bytes are wrapped; a failure gives a null
    // string.
    const ssize_t n = ::readlink(QFile::encodeName(link).constData(), buffer, sizeof buffer);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(buffer, int(n)));
}

// Every entry below `root`, hidden ones included, as sorted relative paths; links are listed,
// never followed.
QStringList treeOf(const QString &root)
{
    QStringList out;
    const QDir base(root);
    // Entries are sorted by name within each folder, and each folder's contents follow it
    // directly. The list is therefore depth-first, as in "sub", "sub/deeper",
    // "sub/deeper/low.txt", "sub/mid.bin".
    const QFileInfoList entries = QDir(root).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &e : entries) {
        // Links get an "@" mark, so a listing tells a link to a folder apart from a copied folder.
        out.append(base.relativeFilePath(e.filePath()) + (e.isSymLink() ? "@" : ""));
        // Linked folders are not entered, which keeps a link pointing back up the tree from
        // recursing without end.
        if (e.isDir() && !e.isSymLink()) {
            for (const QString &below : treeOf(e.filePath())) {
                out.append(e.fileName() + "/" + below);
            }
        }
    }
    return out;
}

// Runs the rest of a scope in another current folder.
class CurrentFolder
{
public:
    // The previous folder is read before switching, so the destructor can restore it even when an
    // assertion ends the test early.
    explicit CurrentFolder(const QString &path) : m_previous(QDir::currentPath())
    {
        QDir::setCurrent(path);
    }
    ~CurrentFolder() { QDir::setCurrent(m_previous); }

private:
    QString m_previous;
};

class FileOperations : public ::testing::Test
{
protected:
    QString path(const QString &relative) const { return dir.filePath(relative); }
    // Builds the same tree in each test: visible files at three depths, binary content containing
    // a zero byte, and a hidden file and a hidden folder, which several operations treat
    // differently from visible entries.
    void makeTree(const QString &root) const
    {
        ASSERT_TRUE(QDir().mkpath(root + "/sub/deeper"));
        ASSERT_TRUE(QDir().mkpath(root + "/.hiddenFolder"));
        ASSERT_TRUE(write(root + "/top.txt", "top"));
        ASSERT_TRUE(write(root + "/sub/mid.bin", QByteArray("\0\1\2", 3)));
        ASSERT_TRUE(write(root + "/sub/deeper/low.txt", "low"));
        ASSERT_TRUE(write(root + "/.hidden", "hidden"));
        ASSERT_TRUE(write(root + "/.hiddenFolder/inside.txt", "inside"));
    }
    QTemporaryDir dir;
    // Lives for the whole test, so messages from any call in it can be checked at the end.
    LogCapture capture;
};

// --- copyFolder ---------------------------------------------------------------------------------

TEST_F(FileOperations, CopyFolderIntoAMissingTargetCopiesTheVisibleTree)
{
    makeTree(path("src"));
    EXPECT_TRUE(FileManager::copyFolder(path("src"), path("dst")));
    // Hidden entries of the source are absent from the copy; the binary file is then compared byte
    // for byte.
    EXPECT_EQ(treeOf(path("dst")),
              (QStringList{"sub", "sub/deeper", "sub/deeper/low.txt", "sub/mid.bin", "top.txt"}));
    EXPECT_EQ(read(path("dst/sub/mid.bin")), QByteArray("\0\1\2", 3));
    EXPECT_EQ(read(path("dst/sub/deeper/low.txt")), "low");
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST_F(FileOperations, CopyFolderReplacesFilesOfTheSameNameAndKeepsOthers)
{
    makeTree(path("src"));
    ASSERT_TRUE(QDir().mkpath(path("dst/sub")));
    // Longer old content shows that the replacing copy leaves no tail of the old file.
    ASSERT_TRUE(write(path("dst/top.txt"), "old and longer"));
    // A file present only in the target must survive the copy.
    ASSERT_TRUE(write(path("dst/sub/own.txt"), "own"));
    EXPECT_TRUE(FileManager::copyFolder(path("src"), path("dst")));
    EXPECT_EQ(read(path("dst/top.txt")), "top");
    EXPECT_EQ(read(path("dst/sub/own.txt")), "own");
    EXPECT_EQ(read(path("dst/sub/deeper/low.txt")), "low");
}

TEST_F(FileOperations, CopyFolderOntoItselfCopiesNothing)
{
    makeTree(path("src"));
    const QStringList before = treeOf(path("src"));
    // Copying a folder onto itself reports success and changes nothing. The second call shows that
    // "/./" and a trailing slash are cleaned away before comparing.
    EXPECT_TRUE(FileManager::copyFolder(path("src"), path("src")));
    EXPECT_TRUE(FileManager::copyFolder(path("src"), path("src") + "/./"));
    EXPECT_EQ(treeOf(path("src")), before);
}

TEST_F(FileOperations, CopyFolderRefusesWhatItCannotDoAndCreatesNothing)
{
    makeTree(path("src"));
    const QStringList before = treeOf(dir.path());
    // The target's parent does not exist, and copyFolder does not create it.
    EXPECT_FALSE(FileManager::copyFolder(path("src"), path("missing/dst")));
    EXPECT_FALSE(FileManager::copyFolder(QString(), path("dst")));
    EXPECT_FALSE(FileManager::copyFolder(path("src"), QString()));
    EXPECT_FALSE(FileManager::copyFolder(path("absent"), path("dst")));
    // Copying into its own sub-tree would never run out of entries to copy.
    EXPECT_FALSE(FileManager::copyFolder(path("src"), path("src/sub/copy")));
    // After cleaning, the target is src/sub/copy, inside the source, so it is refused the same
    // way.
    EXPECT_FALSE(FileManager::copyFolder(path("src/sub"), path("src/sub/../sub/copy")));
    // None of the refusals may change anything in the temporary folder or log a message.
    EXPECT_EQ(treeOf(dir.path()), before);
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST_F(FileOperations, CopyFolderStopsAtTheFirstFailureAndKeepsWhatItCopied)
{
    ASSERT_TRUE(QDir().mkpath(path("src/b")));
    ASSERT_TRUE(write(path("src/a.txt"), "a"));
    ASSERT_TRUE(write(path("src/b/x.txt"), "x"));
    ASSERT_TRUE(write(path("src/c.txt"), "c"));
    ASSERT_TRUE(QDir().mkpath(path("dst")));
    // A file where the folder b must go.
    ASSERT_TRUE(write(path("dst/b"), "in the way"));
    // Entries are copied in name order: a.txt is copied, b fails on the file in its way, and c.txt
    // is never reached.
    EXPECT_FALSE(FileManager::copyFolder(path("src"), path("dst")));
    // Here "b" is still the blocking file, and nothing from src/b was put into it.
    EXPECT_EQ(treeOf(path("dst")), (QStringList{"a.txt", "b"}));
}

TEST_F(FileOperations, CopyFolderEndsOnLinksBackIntoTheTreeAndCopiesThemAsLinks)
{
    makeTree(path("src"));
    ASSERT_TRUE(write(path("outside.txt"), "outside"));
    // A relative link from sub back up to src; following it during a copy would never end.
    ASSERT_TRUE(makeLink("..", path("src/sub/loop")));
    ASSERT_TRUE(makeLink(path("src"), path("src/absoluteLoop")));
    ASSERT_TRUE(makeLink("../outside.txt", path("src/fileLink")));
    EXPECT_TRUE(FileManager::copyFolder(path("src"), path("dst")));
    // Both folder links appear with "@", copied as links and not entered, while fileLink appears
    // as a plain entry.
    EXPECT_EQ(treeOf(path("dst")),
              (QStringList{"absoluteLoop@", "fileLink", "sub", "sub/deeper", "sub/deeper/low.txt",
                           "sub/loop@", "sub/mid.bin", "top.txt"}));
    // Link texts are kept, so the relative one points into the copy.
    EXPECT_EQ(linkText(path("dst/sub/loop")), QStringLiteral(".."));
    EXPECT_EQ(QFileInfo(path("dst/sub/loop")).canonicalFilePath(),
              QFileInfo(path("dst")).canonicalFilePath());
    EXPECT_EQ(linkText(path("dst/absoluteLoop")), path("src"));
    // A link to a file is copied as the file.
    EXPECT_FALSE(QFileInfo(path("dst/fileLink")).isSymLink());
    EXPECT_EQ(read(path("dst/fileLink")), "outside");
    // Copying again replaces the links instead of failing on them.
    EXPECT_TRUE(FileManager::copyFolder(path("src"), path("dst")));
    EXPECT_EQ(linkText(path("dst/sub/loop")), QStringLiteral(".."));
}

TEST_F(FileOperations, AFileWhereAFolderIsExpectedIsLeftAlone)
{
    ASSERT_TRUE(write(path("plain"), "plain"));
    ASSERT_TRUE(QDir().mkpath(path("folder")));
    ASSERT_TRUE(write(path("folder/f.log"), "f"));
    // A plain file as target or as source makes copyFolder fail without creating a copy.
    EXPECT_FALSE(FileManager::copyFolder(path("folder"), path("plain")));
    EXPECT_FALSE(FileManager::copyFolder(path("plain"), path("copy")));
    EXPECT_FALSE(QFileInfo::exists(path("copy")));
    // No folder is there, so there is nothing to delete.
    EXPECT_TRUE(FileManager::deleteFolder(path("plain")));
    // With the path naming a file, none of these calls may delete it or return entries.
    FileManager::removeFilesWithSuffix(path("plain"), QStringLiteral("zzz"), QStringLiteral("n"));
    EXPECT_EQ(FileManager::subfolderPaths(path("plain")), QStringList());
    EXPECT_EQ(FileManager::subfolderAbsolutePaths(path("plain")), QStringList());
    EXPECT_EQ(FileManager::filePaths(path("plain"), {}), QStringList());
    EXPECT_EQ(read(path("plain")), "plain");
    EXPECT_EQ(treeOf(path("folder")), QStringList{"f.log"});
    EXPECT_TRUE(capture.messages().isEmpty());
}

// --- deleteFolder -------------------------------------------------------------------------------

TEST_F(FileOperations, DeleteFolderRemovesTheVisibleTree)
{
    ASSERT_TRUE(QDir().mkpath(path("victim/a/b")));
    ASSERT_TRUE(write(path("victim/a/b/f.txt"), "f"));
    ASSERT_TRUE(write(path("victim/g.txt"), "g"));
    EXPECT_TRUE(FileManager::deleteFolder(path("victim")));
    EXPECT_FALSE(QFileInfo::exists(path("victim")));
    // A missing folder counts as deleted; only an empty path fails.
    EXPECT_TRUE(FileManager::deleteFolder(path("victim")));
    EXPECT_FALSE(FileManager::deleteFolder(QString()));
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST_F(FileOperations, DeleteFolderLeavesHiddenEntriesAndReportsThatItCouldNotFinish)
{
    makeTree(path("victim"));
    // Visible entries are removed but hidden ones stay, so the folder remains and false is
    // returned.
    EXPECT_FALSE(FileManager::deleteFolder(path("victim")));
    EXPECT_EQ(treeOf(path("victim")),
              (QStringList{".hidden", ".hiddenFolder", ".hiddenFolder/inside.txt"}));
}

TEST_F(FileOperations, DeleteFolderRemovesLinksButNothingBehindThem)
{
    ASSERT_TRUE(QDir().mkpath(path("outside/keep")));
    ASSERT_TRUE(write(path("outside/keep/precious.txt"), "precious"));
    ASSERT_TRUE(write(path("outside/file.txt"), "file"));
    ASSERT_TRUE(QDir().mkpath(path("victim/sub")));
    // Four kinds of link: absolute to a folder, relative to a folder, to a file, and one pointing
    // back at victim itself.
    ASSERT_TRUE(makeLink(path("outside"), path("victim/toOutside")));
    ASSERT_TRUE(makeLink("../../outside/keep", path("victim/sub/relative")));
    ASSERT_TRUE(makeLink(path("outside/file.txt"), path("victim/toFile")));
    ASSERT_TRUE(makeLink("..", path("victim/sub/loop")));
    const QStringList outsideBefore = treeOf(path("outside"));
    EXPECT_TRUE(FileManager::deleteFolder(path("victim")));
    EXPECT_FALSE(QFileInfo::exists(path("victim")));
    // The outside tree's listing is unchanged, so the deletion followed none of the links.
    EXPECT_EQ(treeOf(path("outside")), outsideBefore);
    EXPECT_EQ(read(path("outside/keep/precious.txt")), "precious");
}

TEST_F(FileOperations, DeleteFolderGivenALinkRemovesOnlyTheLink)
{
    makeTree(path("real"));
    const QStringList before = treeOf(path("real"));
    ASSERT_TRUE(makeLink(path("real"), path("link")));
    // Returns true and removes the link itself, leaving the folder it pointed to whole.
    EXPECT_TRUE(FileManager::deleteFolder(path("link")));
    EXPECT_FALSE(QFileInfo(path("link")).isSymLink());
    EXPECT_EQ(treeOf(path("real")), before);
}

// --- removePath ---------------------------------------------------------------------------------

TEST_F(FileOperations, RemovePathRemovesFilesAndWholeTreesAndReportsMissingOnes)
{
    makeTree(path("tree"));
    ASSERT_TRUE(write(path("file.txt"), "x"));
    EXPECT_TRUE(FileManager::removePath(path("file.txt")));
    EXPECT_FALSE(QFileInfo::exists(path("file.txt")));
    // Hidden entries go too: the whole tree is removed.
    EXPECT_TRUE(FileManager::removePath(path("tree")));
    EXPECT_FALSE(QFileInfo::exists(path("tree")));
    // A second removal of the same path fails, unlike deleteFolder, which accepts a missing
    // folder.
    EXPECT_FALSE(FileManager::removePath(path("tree")));
    EXPECT_FALSE(FileManager::removePath(QString()));
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST_F(FileOperations, RemovePathResolvesARelativePathAgainstTheCurrentFolder)
{
    ASSERT_TRUE(write(path("relative.txt"), "x"));
    // The current folder is the test folder until the end of the test, so the bare name resolves
    // there.
    CurrentFolder current(dir.path());
    EXPECT_TRUE(FileManager::removePath(QStringLiteral("relative.txt")));
    EXPECT_FALSE(QFileInfo::exists(path("relative.txt")));
}

TEST_F(FileOperations, RemovePathOfALinkRemovesOnlyTheLink)
{
    makeTree(path("real"));
    const QStringList before = treeOf(path("real"));
    ASSERT_TRUE(makeLink(path("real"), path("folderLink")));
    ASSERT_TRUE(makeLink(path("real/top.txt"), path("fileLink")));
    ASSERT_TRUE(QDir().mkpath(path("holder")));
    ASSERT_TRUE(makeLink(path("real"), path("holder/inner")));
    EXPECT_TRUE(FileManager::removePath(path("folderLink")));
    EXPECT_TRUE(FileManager::removePath(path("fileLink")));
    // holder contains a link to real; removing holder removes that link without emptying real.
    EXPECT_TRUE(FileManager::removePath(path("holder")));
    EXPECT_FALSE(QFileInfo(path("folderLink")).isSymLink());
    EXPECT_FALSE(QFileInfo(path("fileLink")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(path("holder")));
    // real's listing, hidden entries included, is unchanged after all three removals.
    EXPECT_EQ(treeOf(path("real")), before);
}

// --- removeFilesWithSuffix ----------------------------------------------------------------------

struct SuffixCase
{
    // Also used as the generated test name for the row.
    const char *name;
    const char *folder;  // below the test's folder
    // Files are spared when this text appears in their path; the KeepTextInFolderPath row shows
    // the folder part of the path counts too.
    const char *keep;
    // Compared case-sensitively against the end of each name.
    const char *suffix;
    // Entry names expected afterwards, in QDir::Name order, which puts upper case before lower
    // case.
    QStringList left;
};

class RemoveFilesWithSuffix : public ::testing::TestWithParam<SuffixCase>
{
protected:
    QTemporaryDir dir;
};

TEST_P(RemoveFilesWithSuffix, RemovesOnlyMatchingFilesWithoutTheKeptText)
{
    const SuffixCase &c = GetParam();
    const QString folder = dir.filePath(QString::fromUtf8(c.folder));
    // A folder named x.log, which must survive because only files are removed.
    ASSERT_TRUE(QDir().mkpath(folder + "/x.log"));
    for (const char *name : {"a.log", "b.log", "keep.log", "other.txt", "UPPER.LOG"}) {
        ASSERT_TRUE(write(folder + "/" + name, name));
    }
    LogCapture capture;
    FileManager::removeFilesWithSuffix(folder, QString::fromUtf8(c.keep),
                                       QString::fromUtf8(c.suffix));
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name), c.left);
    EXPECT_TRUE(capture.messages().isEmpty());
}

// Everything created, in sorted order; rows that remove nothing expect exactly this.
const QStringList kAll{"UPPER.LOG", "a.log", "b.log", "keep.log", "other.txt", "x.log"};

// An empty keep text and an empty suffix each remove nothing, and the folder name "keepers",
// containing "keep", spares every file in it. The last argument names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoveFilesWithSuffix,
    ::testing::Values(
        SuffixCase{
            "KeepText", "logs", "keep", ".log", {"UPPER.LOG", "keep.log", "other.txt", "x.log"}},
        SuffixCase{"EmptyKeepText", "logs", "", ".log", kAll},
        SuffixCase{"KeepTextInFolderPath", "keepers", "keep", ".log", kAll},
        SuffixCase{"EmptySuffix", "logs", "keep", "", kAll},
        SuffixCase{"CaseSensitive",
                   "logs",
                   "zzz",
                   ".LOG",
                   {"a.log", "b.log", "keep.log", "other.txt", "x.log"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RemoveFilesWithSuffixFolder, AnEmptyFolderPathRemovesNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(write(dir.filePath("a.log"), "a"));
    // The current folder holds a.log, so an empty path must not fall back to it.
    CurrentFolder current(dir.path());
    FileManager::removeFilesWithSuffix(QString(), QStringLiteral("zzz"), QStringLiteral(".log"));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("a.log")));
}

// --- rename -------------------------------------------------------------------------------------

class Rename : public FileOperations
{
protected:
    QString line(const char *text) const
    {
        // The expected log line is built by expectedLine from the category and function names,
        // sourceLineOf's result for the message text in CORVANE_FILEMANAGER_SOURCE, and the text
        // itself. Tests compare whole lines against it.
        return expectedLine(QStringLiteral("FileManager"), QStringLiteral("FileManager::rename"),
                            sourceLineOf(CORVANE_FILEMANAGER_SOURCE, QString::fromUtf8(text)),
                            QString::fromUtf8(text));
    }
};

TEST_F(Rename, MovesTheFileAndSaysSo)
{
    ASSERT_TRUE(write(path("old.txt"), "content"));
    FileManager::rename(path("old.txt"), path("new.txt"));
    EXPECT_FALSE(QFileInfo::exists(path("old.txt")));
    EXPECT_EQ(read(path("new.txt")), "content");
    // Exactly one message, at info level, for a successful rename.
    ASSERT_EQ(capture.messages().size(), 1);
    EXPECT_EQ(capture.messages()[0].type, QtInfoMsg);
    EXPECT_EQ(capture.texts(), QStringList{line("File renamed successfully.")});
}

TEST_F(Rename, AMissingFileIsReportedAndNothingIsCreated)
{
    // Nothing exists at the old path: one critical line is logged and no new file appears.
    FileManager::rename(path("absent.txt"), path("new.txt"));
    EXPECT_FALSE(QFileInfo::exists(path("new.txt")));
    ASSERT_EQ(capture.messages().size(), 1);
    EXPECT_EQ(capture.messages()[0].type, QtCriticalMsg);
    EXPECT_EQ(capture.texts(), QStringList{line("File does not exist.")});
}

TEST_F(Rename, NeverOverwritesAnExistingFile)
{
    ASSERT_TRUE(write(path("old.txt"), "old"));
    ASSERT_TRUE(write(path("taken.txt"), "taken"));
    // rename does not replace an existing target, so both files keep their content.
    FileManager::rename(path("old.txt"), path("taken.txt"));
    EXPECT_EQ(read(path("old.txt")), "old");
    EXPECT_EQ(read(path("taken.txt")), "taken");
    ASSERT_EQ(capture.messages().size(), 1);
    EXPECT_EQ(capture.messages()[0].type, QtCriticalMsg);
    EXPECT_EQ(capture.texts(), QStringList{line("Failed to rename file.")});
}

TEST_F(Rename, AnUnusableNewPathFailsWithItsOwnLineOnly)
{
    ASSERT_TRUE(write(path("old.txt"), "old"));
    // The new path's folder is missing; only the rename failure is logged, with no second line.
    FileManager::rename(path("old.txt"), path("missing/folder/new.txt"));
    EXPECT_EQ(read(path("old.txt")), "old");
    EXPECT_EQ(capture.texts(), QStringList{line("Failed to rename file.")});
}

// --- revealInExplorer ---------------------------------------------------------------------------

// Puts a program of the explorer's name that records its arguments on PATH, alone, for the
// life of the object.
class FakeExplorer
{
public:
    // PATH is read before being replaced, so the destructor can put it back.
    explicit FakeExplorer(bool present) : m_previousPath(qgetenv("PATH"))
    {
        if (present) {
            const QString script = m_bin.filePath("explorer.exe");
            // The script writes each argument on its own line to a file named after itself plus
            // ".args", so the test can read back how the arguments were split.
            write(script,
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n");
            // Owner-only permissions including execute, so a PATH lookup can run it.
            QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // PATH holds only this folder, so without the script no program of that name can be found.
        qputenv("PATH", m_bin.path().toUtf8());
    }
    ~FakeExplorer() { qputenv("PATH", m_previousPath); }
    QString argsFile() const { return m_bin.filePath("explorer.exe.args"); }

private:
    QTemporaryDir m_bin;
    QByteArray m_previousPath;
};

TEST_F(FileOperations, RevealInExplorerPassesThePathAsOneArgumentAndWaitsForTheProgram)
{
    FakeExplorer explorer(true);
    // Spaces, quotes, a semicolon, command substitution, backticks and a glob: any shell parsing
    // would split the path or run a command.
    const QString tricky = path("a b/it's \"quoted\"; $(touch pwned) `x` *.txt");
    FileManager::revealInExplorer(tricky);
    // execute() has waited, so the program has finished writing.
    EXPECT_EQ(QString::fromUtf8(read(explorer.argsFile())),
              QStringLiteral("/select,\n") + tricky + QStringLiteral("\n"));
    // No file named pwned exists, so the $(...) part was never run.
    EXPECT_FALSE(QFileInfo::exists(path("pwned")));
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST_F(FileOperations, RevealInExplorerDoesNothingForAnEmptyPath)
{
    FakeExplorer explorer(true);
    FileManager::revealInExplorer(QString());
    // No args file means the program was never started.
    EXPECT_FALSE(QFileInfo::exists(explorer.argsFile()));
}

TEST_F(FileOperations, RevealInExplorerWithoutTheProgramReturnsQuietly)
{
    FakeExplorer explorer(false);
    ASSERT_TRUE(write(path("shown.txt"), "x"));
    FileManager::revealInExplorer(path("shown.txt"));
    // Without the program, the call returns without logging or touching the file.
    EXPECT_EQ(read(path("shown.txt")), "x");
    EXPECT_TRUE(capture.messages().isEmpty());
}

// --- Listings -----------------------------------------------------------------------------------

class Listings : public FileOperations
{
protected:
    void SetUp() override
    {
        // Four folders, one hidden and one with a subfolder, then four files, one hidden, and a
        // folder whose name looks like a file. Together they show that listings tell entries apart
        // by kind, not by name.
        for (const char *name : {"root/a", "root/B", "root/c/inner", "root/.hidden"}) {
            ASSERT_TRUE(QDir().mkpath(path(name)));
        }
        for (const char *name : {"root/b.txt", "root/A.txt", "root/c.log", "root/.h.txt"}) {
            ASSERT_TRUE(write(path(name), "x"));
        }
        ASSERT_TRUE(QDir().mkpath(path("root/folder.txt")));
    }
};

TEST_F(Listings, SubfolderPathsSortsByCaseAndKeepsTheFolderAsGiven)
{
    const QString root = path("root");
    // Sorted case-sensitively, so "B" comes before "a". The hidden folder and the nested inner are
    // absent, and each path starts with the folder exactly as given.
    EXPECT_EQ(FileManager::subfolderPaths(root),
              (QStringList{root + "/B", root + "/a", root + "/c", root + "/folder.txt"}));
    CurrentFolder current(dir.path());
    // A relative folder gives relative paths.
    EXPECT_EQ(FileManager::subfolderPaths(QStringLiteral("root")),
              (QStringList{"root/B", "root/a", "root/c", "root/folder.txt"}));
    // An empty path gives an empty list here, unlike subfolderAbsolutePaths, which reads the
    // current folder.
    EXPECT_EQ(FileManager::subfolderPaths(QString()), QStringList());
    EXPECT_EQ(FileManager::subfolderPaths(QStringLiteral("missing")), QStringList());
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST_F(Listings, SubfolderAbsolutePathsIgnoresCaseAndReadsTheCurrentFolderForAnEmptyPath)
{
    const QString root = QFileInfo(path("root")).absoluteFilePath();
    // Case-insensitive order: a, B, c, folder.txt.
    const QStringList expected{root + "/a", root + "/B", root + "/c", root + "/folder.txt"};
    EXPECT_EQ(FileManager::subfolderAbsolutePaths(path("root")), expected);
    EXPECT_EQ(FileManager::subfolderAbsolutePaths(path("missing")), QStringList());
    CurrentFolder current(path("root"));
    EXPECT_EQ(FileManager::subfolderAbsolutePaths(QString()), expected);
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST_F(Listings, FilePathsListsMatchingVisibleFilesOnly)
{
    const QString root = path("root");
    // Only files match: folder.txt is a folder and .h.txt is hidden.
    EXPECT_EQ(FileManager::filePaths(root, {"*.txt"}),
              (QStringList{root + "/A.txt", root + "/b.txt"}));
    EXPECT_EQ(FileManager::filePaths(root, {"*.txt", "*.log"}),
              (QStringList{root + "/A.txt", root + "/b.txt", root + "/c.log"}));
    // An empty filter list lists every visible file.
    EXPECT_EQ(FileManager::filePaths(root, {}),
              (QStringList{root + "/A.txt", root + "/b.txt", root + "/c.log"}));
    EXPECT_EQ(FileManager::filePaths(path("missing"), {"*"}), QStringList());
    CurrentFolder current(dir.path());
    EXPECT_EQ(FileManager::filePaths(QStringLiteral("root"), {"*.log"}), QStringList{"root/c.log"});
    EXPECT_TRUE(capture.messages().isEmpty());
}

// --- modificationTime ---------------------------------------------------------------------------

TEST_F(FileOperations, ModificationTimeIsTheLow32BitsOfTheEpochSeconds)
{
    // Times are kept as the low 32 bits, read as signed. 2^32 + 5 gives 5, and 2^31 has only bit
    // 31 set, which reads as the smallest qint32.
    const struct
    {
        qint64 seconds;
        qint32 expected;
    } cases[] = {
        {1700000000, 1700000000},
        {0, 0},
        {(qint64(1) << 32) + 5, 5},
        {qint64(1) << 31, std::numeric_limits<qint32>::min()},
    };
    const QString file = path("stamped");
    ASSERT_TRUE(write(file, "x"));
    for (const auto &c : cases) {
        QFile f(file);
        // setFileTime works on an open file; ReadWrite opens it without truncating the content.
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(c.seconds),
                                  QFileDevice::FileModificationTime));
        f.close();
        EXPECT_EQ(FileManager::modificationTime(file), c.expected) << c.seconds;
    }
    // Empty and absent paths give 0 without logging.
    EXPECT_EQ(FileManager::modificationTime(QString()), 0);
    EXPECT_EQ(FileManager::modificationTime(path("absent")), 0);
    EXPECT_TRUE(capture.messages().isEmpty());
}

// --- isInsideDirectory --------------------------------------------------------------------------

struct InsideCase
{
    const char *path;  // relative to the test folder unless absolute
    bool inside;
};

TEST_F(FileOperations, IsInsideDirectoryComparesWholeComponentsOfCleanedAbsolutePaths)
{
    ASSERT_TRUE(QDir().mkpath(path("a/b")));
    ASSERT_TRUE(QDir().mkpath(path("a/bc")));
    const QDir folder(path("a/b"));
    // Paths are cleaned and compared by whole components. "a/bc" starts with the text "a/b" but is
    // outside it. "a/b/x/.." cleans to the folder itself, which counts as inside. "a/B/x" shows
    // the comparison is case-sensitive.
    const InsideCase cases[] = {
        {"a/b", true},     {"a/b/", true},       {"a/b/file", true},   {"a/b/sub/deep", true},
        {"a/b/./x", true}, {"a/b/x/..", true},   {"a/b/../b/x", true}, {"a/bc/file", false},
        {"a/bc", false},   {"a/b/../bc", false}, {"a", false},         {"a/B/x", false},
        {"a/b2", false},   {"other", false},
    };
    for (const InsideCase &c : cases) {
        EXPECT_EQ(FileManager::isInsideDirectory(folder, path(c.path)), c.inside) << c.path;
    }
    // An empty path is never inside.
    EXPECT_FALSE(FileManager::isInsideDirectory(folder, QString()));
    // A folder given with a trailing slash or as "." parts means the same folder.
    EXPECT_TRUE(FileManager::isInsideDirectory(QDir(path("a/b/")), path("a/b/x")));
    EXPECT_FALSE(FileManager::isInsideDirectory(QDir(path("a/./b")), path("a/bc/x")));
    // The root folder contains every absolute path.
    EXPECT_TRUE(FileManager::isInsideDirectory(QDir(QStringLiteral("/")), path("a/bc")));
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST_F(FileOperations, IsInsideDirectoryResolvesRelativePathsAgainstTheCurrentFolder)
{
    ASSERT_TRUE(QDir().mkpath(path("a/b")));
    CurrentFolder current(path("a"));
    // With the current folder at a, both the folder "b" and the path "b/x" resolve against it.
    EXPECT_TRUE(FileManager::isInsideDirectory(QDir(QStringLiteral("b")), QStringLiteral("b/x")));
    EXPECT_FALSE(FileManager::isInsideDirectory(QDir(QStringLiteral("b")), QStringLiteral("bc/x")));
    // An absolute folder still matches a relative path, since the path is made absolute against
    // the current folder first.
    EXPECT_TRUE(FileManager::isInsideDirectory(QDir(path("a/b")), QStringLiteral("b/x")));
}

}  // namespace
