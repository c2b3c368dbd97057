/*
 * Tests the owner-only folder helpers inside temporary folders that are removed at the end of each
 * test. makeOwnerOnlyFolders is run under four umasks and must give 0700 for every folder it
 * makes, while leaving existing ones alone. Files in the path fail, and so does an empty path.
 * missingFolders lists missing folders deepest first and treats a dangling link as present.
 * restrictToOwner changes real folders but not link targets, and OwnerOnlyUmask narrows the umask
 * and then restores it.
 */
#include "Foundation/Platform/OwnerOnlyFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Foundation/Platform/PlatformTestNames.h"

using platform::makeOwnerOnlyFolders;
using platform::missingFolders;
using platform::restrictToOwner;

namespace {

// Converts the QString with the local file-name encoding before reading the permission bits.
int modeOf(const QString &path)
{
    return platformtest::modeOf(QFile::encodeName(path).toStdString());
}

// Sets the umask for one test and puts the previous one back.
class ScopedUmask
{
public:
    // umask returns the previous mask, which is kept for the destructor.
    explicit ScopedUmask(mode_t mask) : m_previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

class OwnerOnlyFolderUnderUmask : public ::testing::TestWithParam<mode_t>
{
};

TEST_P(OwnerOnlyFolderUnderUmask, EveryFolderMadeIsOwnerOnlyAndExistingOnesKeepTheirMode)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString existing = root.path() + QStringLiteral("/existing");
    // mkdir's mode is narrowed by the umask, so chmod sets exactly 0755 afterwards.
    ASSERT_EQ(::mkdir(QFile::encodeName(existing).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(existing).constData(), 0755), 0);

    {
        // The scope ends before the checks, so the mask only affects the call under test.
        const ScopedUmask mask(GetParam());
        EXPECT_TRUE(makeOwnerOnlyFolders(
            QFile::encodeName(existing + QStringLiteral("/a/b/Crash")).toStdString()));
    }
    // The folder that already existed keeps 0755. Only the three folders made here become 0700.
    EXPECT_EQ(modeOf(existing), 0755);
    EXPECT_EQ(modeOf(existing + QStringLiteral("/a")), 0700);
    EXPECT_EQ(modeOf(existing + QStringLiteral("/a/b")), 0700);
    EXPECT_EQ(modeOf(existing + QStringLiteral("/a/b/Crash")), 0700);
}

// Umask 0777 would leave mkdir's 0700 as 0000, so this case shows that the owner bits are put
// back.
INSTANTIATE_TEST_SUITE_P(Masks, OwnerOnlyFolderUnderUmask,
                         ::testing::Values(mode_t{0000}, mode_t{0022}, mode_t{0077}, mode_t{0777}),
                         [](const auto &info) {
                             // The longest name, "umask0777", needs 10 bytes with its terminator,
                             // well within 16.
                             char name[16];
                             std::snprintf(name, sizeof(name), "umask%04o",
                                           static_cast<unsigned>(info.param));
                             return std::string(name);
                         });

TEST(OwnerOnlyFolder, AnExistingFolderIsLeftAsItIs)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QByteArray path = QFile::encodeName(root.path() + QStringLiteral("/open"));
    ASSERT_EQ(::mkdir(path.constData(), 0700), 0);
    ASSERT_EQ(::chmod(path.constData(), 0777), 0);
    // A trailing slash is accepted, and the existing 0777 folder is not tightened.
    EXPECT_TRUE(makeOwnerOnlyFolders(path.toStdString() + "/"));
    EXPECT_EQ(modeOf(QFile::decodeName(path)), 0777);
}

TEST(OwnerOnlyFolder, AFileInThePathFailsAndMakesNothingBelowIt)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QFile file(root.path() + QStringLiteral("/file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The path names a file, so the call reports false without touching it.
    EXPECT_FALSE(makeOwnerOnlyFolders(QFile::encodeName(file.fileName()).toStdString()));
    // Making a folder below a file fails, so the call returns false.
    EXPECT_FALSE(makeOwnerOnlyFolders(
        QFile::encodeName(file.fileName() + QStringLiteral("/Crash")).toStdString()));
    EXPECT_FALSE(makeOwnerOnlyFolders(std::string()));
}

TEST(OwnerOnlyFolder, MissingFoldersAreListedFromThePathUpToTheFirstThatExists)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const std::string base = QFile::encodeName(root.path()).toStdString();
    // The trailing slash is dropped, and the list runs from the deepest folder up to the first one
    // that exists.
    EXPECT_EQ(missingFolders(base + "/a/b/"),
              (std::vector<std::string>{base + "/a/b", base + "/a"}));
    EXPECT_EQ(missingFolders(base), std::vector<std::string>{});
    // A dangling link is something: nothing is to be made there.
    ASSERT_EQ(::symlink((base + "/nowhere").c_str(), (base + "/link").c_str()), 0);
    // lstat finds the link itself, so nothing is reported missing.
    EXPECT_EQ(missingFolders(base + "/link"), std::vector<std::string>{});
}

TEST(OwnerOnlyFolder, RestrictingTouchesOnlyFoldersNotWhatALinkPointsTo)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.path() + QStringLiteral("/folder");
    const QString target = root.path() + QStringLiteral("/target");
    const QString link = root.path() + QStringLiteral("/link");
    for (const QString &path : {folder, target}) {
        ASSERT_EQ(::mkdir(QFile::encodeName(path).constData(), 0700), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
    }
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()),
              0);
    // The link is not followed, and the absent path is skipped, so only `folder` changes.
    restrictToOwner({QFile::encodeName(folder).toStdString(), QFile::encodeName(link).toStdString(),
                     QFile::encodeName(root.path() + QStringLiteral("/absent")).toStdString()});
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(target), 0755);
}

TEST(OwnerOnlyFolder, UmaskWithholdsGroupAndOthersWhileItLastsThenComesBack)
{
    // Under an outer mask of 0002, OwnerOnlyUmask must give 0002 | 0077 = 0077.
    const ScopedUmask outer(0002);
    {
        const platform::OwnerOnlyUmask sut;
        // Reading the umask means setting it, so the value is put back right away.
        const mode_t during = ::umask(0);
        ::umask(during);
        EXPECT_EQ(during, mode_t{0077});
    }
    // The value returned is the mask restored by the destructor.
    const mode_t after = ::umask(0002);
    EXPECT_EQ(after, mode_t{0002});
}

}  // namespace
