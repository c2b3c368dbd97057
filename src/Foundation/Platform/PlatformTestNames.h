#pragma once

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

}  // namespace platformtest
