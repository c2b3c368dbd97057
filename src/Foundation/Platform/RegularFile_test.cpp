#include "Foundation/Platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <QElapsedTimer>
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

// For a lock on the very file: writable, and the file stays as it was.
TEST_F(RegularFileTest, OpensAnExistingRegularFileForWritingWithoutChangingIt)
{
    write("temporary", "0123456789");
    struct stat before = {};
    ASSERT_EQ(::stat(path("temporary").c_str(), &before), 0);
    int error = -1;
    const platform::ScopedFd sut = platform::openRegularFileForWriting(path("temporary"), &error);
    ASSERT_TRUE(sut.isValid());
    EXPECT_EQ(error, 0);
    EXPECT_EQ(::fcntl(sut.get(), F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_WRONLY);
    EXPECT_NE(::fcntl(sut.get(), F_GETFD) & FD_CLOEXEC, 0);
    struct stat opened = {};
    ASSERT_EQ(::fstat(sut.get(), &opened), 0);
    EXPECT_EQ(opened.st_ino, before.st_ino);
    EXPECT_EQ(opened.st_size, 10);
    EXPECT_EQ(opened.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(opened.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// Nothing but an existing regular file itself is opened for writing: a link is not followed,
// not even to a regular file, and nothing is created, at the path or behind a link.
TEST_F(RegularFileTest, RefusesForWritingWhatIsNotItselfAnExistingRegularFile)
{
    write("target", "0123456789");
    ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(path("behind").c_str(), path("dangling").c_str()), 0);
    const RefusedCase cases[] = {
        {"link", EINVAL},     {"fifo", EINVAL},   {"folder", EINVAL},
        {"dangling", EINVAL}, {"absent", ENOENT},
    };
    for (const RefusedCase &c : cases) {
        int error = 0;
        const platform::ScopedFd sut = platform::openRegularFileForWriting(path(c.label), &error);
        EXPECT_FALSE(sut.isValid()) << c.label;
        EXPECT_EQ(error, c.error) << c.label;
    }
    int error = 0;
    EXPECT_FALSE(platform::openRegularFileForWriting("/dev/null", &error).isValid());
    EXPECT_EQ(error, EINVAL) << "a device";
    QFile target(dir.filePath("target"));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), "0123456789");
    EXPECT_FALSE(QFile::exists(dir.filePath("absent")));
    EXPECT_FALSE(QFile::exists(dir.filePath("behind")));
}

// Opening for writing breaks a lease that a holder (a file server, say) has on the file, and a
// plain open waits for the holder to let go, up to lease-break-time (45 s by default).
TEST_F(RegularFileTest, AFileUnderALeaseIsRefusedForWritingAtOnceInsteadOfWaitedFor)
{
    write("leased", "0123456789");
    const platform::ScopedFd holder(::open(path("leased").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder.isValid());
    // The holder hears of the break through a signal whose default action is to ignore it.
    ASSERT_EQ(::fcntl(holder.get(), F_SETSIG, SIGURG), 0);
    ASSERT_EQ(::fcntl(holder.get(), F_SETLEASE, F_RDLCK), 0);
    int error = 0;
    EXPECT_FALSE(platform::openRegularFileForWriting(path("leased"), &error).isValid());
    EXPECT_EQ(error, EWOULDBLOCK);
    ::fcntl(holder.get(), F_SETLEASE, F_UNLCK);
}

// The state of thread `tid` of this process as /proc shows it: the number of the system call it
// is blocked in, or "running".
std::string systemCallOf(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    file >> first;
    return first;
}

// Opening a FIFO for reading wakes a writer that waits in its open: the check must come first.
// A writer is left waiting in its open; the refusal must not let it through.
TEST_F(RegularFileTest, AFifoIsRefusedWithoutBeingOpened)
{
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    std::atomic<pid_t> writerTid{0};
    std::atomic<bool> writerOpened{false};
    std::thread writer([&] {
        writerTid = static_cast<pid_t>(::syscall(SYS_gettid));
        const int fd = ::open(path("fifo").c_str(), O_WRONLY | O_CLOEXEC);
        writerOpened = true;
        if (fd >= 0) {
            ::close(fd);
        }
    });
    // Generous bounds: the first only guards against a hang, the second is how long a writer
    // let through may take to come out of its open.
    QElapsedTimer waited;
    waited.start();
    while ((writerTid == 0 || systemCallOf(writerTid) != std::to_string(SYS_openat)) &&
           waited.elapsed() < 30000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(systemCallOf(writerTid), std::to_string(SYS_openat)) << "the writer never waited";

    int error = 0;
    EXPECT_FALSE(platform::openRegularFileForReading(path("fifo"), 10, &error).isValid());
    EXPECT_EQ(error, EINVAL);
    waited.restart();
    while (!writerOpened && waited.elapsed() < 500) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(writerOpened) << "the FIFO was opened for reading";

    // Let the writer go; the reader stays open until it has.
    const platform::ScopedFd reader(
        ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer.join();
}

}  // namespace
