// The processor-time reading the memory benchmark compares runners by.

#include "ProcessMemory.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Keeps one processor busy for `ms` of wall time.
void spin(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    volatile unsigned sink = 0;
    while (std::chrono::steady_clock::now() < end) {
        sink = sink + 1;
    }
}

// What a thread ran stays counted once it has ended: a runner's give-back ends the worker
// threads of the session it destroys.
TEST(ProcessCpu, CountsTheTimeOfThreadsThatHaveEnded)
{
    const double before = corvanehost::processCpuMs(::getpid());
    ASSERT_GE(before, 0);
    std::thread(spin, 300).join();
    const double after = corvanehost::processCpuMs(::getpid());
    // Generous against a loaded machine: the thread ran at least part of its 300 ms.
    EXPECT_GE(after - before, 50) << "before " << before << " ms, after " << after << " ms";
    EXPECT_LT(corvanehost::processCpuMs(-1), 0);
}

}  // namespace
