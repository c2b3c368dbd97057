/*
 * Checks writeAll against real descriptors: a large patterned buffer must reach a temporary file
 * byte for byte, and an unwritable descriptor must give false.
 */
#include "Foundation/Platform/WriteAll.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(WriteAll, WritesEveryByteInOrder)
{
    char path[] = "/tmp/corvane-writeall-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // An odd size, a few megabytes plus 7, so the buffer is not a round power of two.
    std::string data(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Bytes vary with the index, so a dropped, repeated or reordered chunk shows up in the
        // comparison.
        data[i] = static_cast<char>(i * 31 + 7);
    }
    EXPECT_TRUE(platform::writeAll(fd, data.data(), data.size()));

    std::string back(data.size(), '\0');
    // pread at offset 0 reads from the start, whatever file position the writes left behind.
    ASSERT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, data);
    ::close(fd);
    ::unlink(path);
}

TEST(WriteAll, FailsOnADescriptorThatCannotBeWritten)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_FALSE(platform::writeAll(fds[0], "x", 1));  // the read end
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(platform::writeAll(fds[1], "x", 1));  // closed
    // With size zero the loop never runs, so even descriptor -1 returns true.
    EXPECT_TRUE(platform::writeAll(-1, "", 0));        // nothing to write
}

}  // namespace
