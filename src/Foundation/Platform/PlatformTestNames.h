#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace platformtest {

// A name no other test process uses, so parallel test runs never share an OS object.
inline std::string uniqueName(const char *what)
{
    static std::atomic<int> counter{0};
    return std::string("corvane_test_") + what + "_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++);
}

// The permission bits of what is at `path`; -1 when there is nothing.
inline int modeOf(const std::string &path)
{
    struct stat status
    {
    };
    return ::stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

}  // namespace platformtest
