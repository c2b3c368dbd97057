#include "Foundation/Platform/BoundedWrite.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using platform::BoundedWriter;
using Clock = std::chrono::steady_clock;

namespace {

// A stream's two ends, made by `make`.
struct Stream
{
    const char *name;
    bool (*make)(int ends[2]);
};

bool makePipe(int ends[2])
{
    return ::pipe2(ends, O_CLOEXEC) == 0;
}

bool makeSocketPair(int ends[2])
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    ::shutdown(ends[0], SHUT_WR);
    return true;
}

// Fills the stream until it takes no more, through a non-blocking description of the test's
// own (a second open of the pipe; the socket's flag per call), leaving `fd` itself untouched.
void fill(int fd)
{
    const std::string chunk(4096, 'f');
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(link.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    while (true) {
        const ssize_t n = own >= 0 ? ::write(own, chunk.data(), chunk.size())
                                   : ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
    }
    if (own >= 0) {
        ::close(own);
    }
}

std::string drain(int fd)
{
    std::string all;
    char buffer[65536];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
}

class BoundedWriterOnStream : public ::testing::TestWithParam<Stream>
{
protected:
    void SetUp() override { ASSERT_TRUE(GetParam().make(ends)); }
    void TearDown() override
    {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int ends[2] = {-1, -1};
};

// Without the bound, the first write below blocked until someone read: forever.
TEST_P(BoundedWriterOnStream, GivesUpAtTheDeadlineWhenNobodyReadsAndDropsWholeTextsOnly)
{
    fill(ends[1]);
    const int flagsBefore = ::fcntl(ends[1], F_GETFL);
    const auto start = Clock::now();
    BoundedWriter writer(ends[1], start + std::chrono::milliseconds(100));
    EXPECT_FALSE(writer.write("a line\n", 7));
    EXPECT_FALSE(writer.write("another\n", 8));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(100));  // it did wait for a reader
    // Generous for a loaded machine; a blocked write never returns.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(writer.dropped(), 2);
    // The descriptor, shared with whoever handed it down, keeps its flags.
    EXPECT_EQ(::fcntl(ends[1], F_GETFL), flagsBefore);
    const std::string read = drain(ends[0]);
    EXPECT_EQ(read.find_first_not_of('f'), std::string::npos) << "a text was written in part";
}

TEST_P(BoundedWriterOnStream, DeliversEveryTextInOrderToAReaderThatReads)
{
    std::string expected;
    std::string read;
    // More than the stream holds at once, so the writer has to wait for the reader.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) {
            read.append(buffer, static_cast<std::size_t>(n));
        }
    });
    {
        BoundedWriter writer(ends[1], Clock::now() + std::chrono::seconds(30));
        for (int i = 0; i < 20000; ++i) {
            const std::string line = "line " + std::to_string(i) + std::string(i % 50, '.') + "\n";
            expected += line;
            EXPECT_TRUE(writer.write(line.data(), line.size())) << i;
        }
        EXPECT_EQ(writer.dropped(), 0);
    }
    ::close(ends[1]);
    ends[1] = -1;
    reader.join();
    EXPECT_EQ(read, expected);
}

TEST_P(BoundedWriterOnStream, AStreamWithoutAReaderTakesNothingAndIsNotWaitedFor)
{
    // As in the runner, which ignores it so that a host that stops reading cannot end it.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous = {};
    ::sigaction(SIGPIPE, &ignore, &previous);
    ::close(ends[0]);
    ends[0] = -1;
    const auto start = Clock::now();
    BoundedWriter writer(ends[1], start + std::chrono::seconds(30));
    EXPECT_FALSE(writer.write("x\n", 2));
    EXPECT_FALSE(writer.write("y\n", 2));
    EXPECT_EQ(writer.dropped(), 2);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    ::sigaction(SIGPIPE, &previous, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BoundedWriterOnStream,
                         ::testing::Values(Stream{"Pipe", &makePipe},
                                           Stream{"SocketPair", &makeSocketPair}),
                         [](const ::testing::TestParamInfo<Stream> &info) {
                             return std::string(info.param.name);
                         });

TEST(BoundedWriter, WritesAFileAtItsOffset)
{
    char path[] = "/tmp/corvane-boundedwrite-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "head ", 5), 5);
    BoundedWriter writer(fd, Clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(writer.write("tail\n", 5));
    char back[16] = {};
    EXPECT_EQ(::pread(fd, back, sizeof back, 0), 10);
    EXPECT_STREQ(back, "head tail\n");
    ::close(fd);
    ::unlink(path);
}

}  // namespace
