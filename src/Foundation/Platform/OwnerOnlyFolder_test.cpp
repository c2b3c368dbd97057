#include "Foundation/Platform/OwnerOnlyFolder.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using platform::makeOwnerOnlyFolders;

namespace {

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

// Sets the umask for one test and puts the previous one back.
class ScopedUmask
{
public:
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
    ASSERT_EQ(::mkdir(QFile::encodeName(existing).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(existing).constData(), 0755), 0);

    {
        const ScopedUmask mask(GetParam());
        EXPECT_TRUE(makeOwnerOnlyFolders(
            QFile::encodeName(existing + QStringLiteral("/a/b/Crash")).toStdString()));
    }
    EXPECT_EQ(modeOf(existing), 0755);
    EXPECT_EQ(modeOf(existing + QStringLiteral("/a")), 0700);
    EXPECT_EQ(modeOf(existing + QStringLiteral("/a/b")), 0700);
    EXPECT_EQ(modeOf(existing + QStringLiteral("/a/b/Crash")), 0700);
}

INSTANTIATE_TEST_SUITE_P(Masks, OwnerOnlyFolderUnderUmask,
                         ::testing::Values(mode_t{0000}, mode_t{0022}, mode_t{0077}, mode_t{0777}),
                         [](const auto &info) {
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
    EXPECT_FALSE(makeOwnerOnlyFolders(QFile::encodeName(file.fileName()).toStdString()));
    EXPECT_FALSE(makeOwnerOnlyFolders(
        QFile::encodeName(file.fileName() + QStringLiteral("/Crash")).toStdString()));
    EXPECT_FALSE(makeOwnerOnlyFolders(std::string()));
}

}  // namespace
