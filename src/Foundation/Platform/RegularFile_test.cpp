#include "Foundation/Platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class RegularFileTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    std::string path(const char *name) const { return dir.filePath(name).toStdString(); }

    void write(const char *name, const QByteArray &bytes) const
    {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QTemporaryDir dir;
};

TEST_F(RegularFileTest, OpensARegularFileAndALinkToOneForReading)
{
    write("model", "0123456789");
    ASSERT_EQ(::symlink(path("model").c_str(), path("link").c_str()), 0);
    for (const char *name : {"model", "link"}) {
        int error = -1;
        const platform::ScopedFd sut = platform::openRegularFileForReading(path(name), 10, &error);
        ASSERT_TRUE(sut.isValid()) << name;
        EXPECT_EQ(error, 0);
        char bytes[16] = {};
        EXPECT_EQ(::read(sut.get(), bytes, sizeof bytes), 10) << name;
        EXPECT_EQ(std::string(bytes), "0123456789");
        EXPECT_EQ(::fcntl(sut.get(), F_GETFL) & O_NONBLOCK, 0) << "an ordinary descriptor";
        EXPECT_NE(::fcntl(sut.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
}

struct RefusedCase
{
    const char *label;
    int error;
};

// Each refusal comes at once: none of these may block the open or be read.
TEST_F(RegularFileTest, RefusesWhatIsNotARegularFileOfAcceptableSize)
{
    write("large", "0123456789A");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", path("device").c_str()), 0);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(path("absent").c_str(), path("dangling").c_str()), 0);
    const RefusedCase cases[] = {
        {"large", EFBIG},   {"fifo", EINVAL},     {"device", EINVAL},
        {"folder", EINVAL}, {"dangling", ENOENT}, {"absent", ENOENT},
    };
    for (const RefusedCase &c : cases) {
        int error = 0;
        const platform::ScopedFd sut =
            platform::openRegularFileForReading(path(c.label), 10, &error);
        EXPECT_FALSE(sut.isValid()) << c.label;
        EXPECT_EQ(error, c.error) << c.label;
    }
}

}  // namespace
