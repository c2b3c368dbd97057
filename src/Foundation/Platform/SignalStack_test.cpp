/*
 * Tests SignalStack through what the kernel reports: sigaltstack for the thread's current
 * alternate stack, and /proc/self/maps for the protection of its pages and of the page below them.
 * Threads are started to observe a stack from inside, to check that a previous alternate stack
 * comes back or that one chosen meanwhile stays, and to destroy a stack away from the thread that
 * owns it.
 */
#include "Foundation/Platform/SignalStack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using platform::SignalStack;

namespace {

std::size_t pageSize()
{
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Uses EXPECT because gtest's ASSERT cannot be used in a function returning a value; on failure
// the failure is recorded and the zeroed stack_t is returned.
stack_t currentAlternateStack()
{
    stack_t current{};
    EXPECT_EQ(sigaltstack(nullptr, &current), 0);
    return current;
}

bool enabled(const stack_t &stack)
{
    // Only SS_DISABLE is tested; SS_ONSTACK, which may also be set, does not count against being
    // enabled.
    return (stack.ss_flags & SS_DISABLE) == 0;
}

// The protection of the mapping holding `address` as /proc/self/maps shows it ("rw-p"), or ""
// when nothing is mapped there.
std::string protectionAt(const void *address)
{
    // Each maps line begins "begin-end perms ...", with hexadecimal addresses and an exclusive
    // end; the fields after the protection are not read.
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range;
        std::string protection;
        fields >> range >> protection;
        const std::size_t dash = range.find('-');
        const auto begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (begin <= at && at < end) {
            return protection;
        }
    }
    return std::string();
}

// What a thread started with its signal stack saw of it.
struct Observation
{
    // The barrier keeps both threads alive together, so both stacks are mapped at once; otherwise
    // the second thread could be given the first one's freed address and the distinct-address
    // check would fail even though no stack was shared.
    pthread_barrier_t *allRunning = nullptr;  // held until every thread has looked
    stack_t stack{};
    std::string stackProtection;
    std::string guardProtection;
};

void *observe(void *raw)
{
    auto *seen = static_cast<Observation *>(raw);
    seen->stack = currentAlternateStack();
    seen->stackProtection = protectionAt(seen->stack.ss_sp);
    // The byte just below the usable stack lies in the guard page, which should read "---p".
    seen->guardProtection = protectionAt(static_cast<char *>(seen->stack.ss_sp) - 1);
    pthread_barrier_wait(seen->allRunning);
    // Returning the record lets the join check that the entry's result passes through unchanged.
    return raw;
}

TEST(SignalStack, SizeLeavesRoomForTheSignalFrameAndIsWholePages)
{
    EXPECT_GE(SignalStack::size(), static_cast<std::size_t>(SIGSTKSZ));
    EXPECT_GE(SignalStack::size(), 64u * 1024u);
    EXPECT_EQ(SignalStack::size() % pageSize(), 0u);
}

TEST(SignalStack, StartedThreadsEachRunOnTheirOwnGuardedStackReleasedWhenTheyEnd)
{
    const stack_t before = currentAlternateStack();
    pthread_barrier_t allRunning;
    // A count of 2 matches the two observer threads; the main thread never waits on the barrier.
    ASSERT_EQ(pthread_barrier_init(&allRunning, nullptr, 2), 0);
    Observation seen[2];
    pthread_t threads[2];
    for (int i = 0; i < 2; ++i) {
        seen[i].allRunning = &allRunning;
        ASSERT_EQ(platform::startThreadWithSignalStack(&threads[i], nullptr, &observe, &seen[i]),
                  0);
    }
    for (int i = 0; i < 2; ++i) {
        void *result = nullptr;
        ASSERT_EQ(pthread_join(threads[i], &result), 0);
        EXPECT_EQ(result, &seen[i]) << "the entry's result is the thread's result";
    }
    pthread_barrier_destroy(&allRunning);

    for (const Observation &observation : seen) {
        EXPECT_TRUE(enabled(observation.stack));
        EXPECT_EQ(observation.stack.ss_size, SignalStack::size());
        EXPECT_EQ(observation.stackProtection, "rw-p");
        EXPECT_EQ(observation.guardProtection, "---p");
        // Unmapped once the thread ended: nothing of it stays behind per thread started.
        EXPECT_EQ(protectionAt(observation.stack.ss_sp), "");
    }
    // Each started thread got a mapping of its own.
    EXPECT_NE(seen[0].stack.ss_sp, seen[1].stack.ss_sp);
    // The starting thread's own alternate stack is not touched.
    const stack_t after = currentAlternateStack();
    EXPECT_EQ(after.ss_sp, before.ss_sp);
    EXPECT_EQ(after.ss_flags, before.ss_flags);
}

TEST(SignalStack, AThreadWithoutOneIsLeftWithoutOneAfterwards)
{
    std::thread([] {
        stack_t none{};
        none.ss_flags = SS_DISABLE;
        // Starting from no alternate stack makes the destructor take its SS_DISABLE branch when it
        // restores.
        ASSERT_EQ(sigaltstack(&none, nullptr), 0);
        {
            const SignalStack sut;
            ASSERT_TRUE(sut.isValid());
            EXPECT_TRUE(enabled(currentAlternateStack()));
            EXPECT_EQ(currentAlternateStack().ss_size, SignalStack::size());
        }
        EXPECT_FALSE(enabled(currentAlternateStack()));
    }).join();
}

TEST(SignalStack, ThePreviousStackComesBackAndAStackChosenMeanwhileStays)
{
    std::thread([] {
        // A stack of the thread's own before ours, as a sanitizer runtime may give it.
        static char earlier[64 * 1024];
        stack_t mine{};
        mine.ss_sp = earlier;
        mine.ss_size = sizeof(earlier);
        ASSERT_EQ(sigaltstack(&mine, nullptr), 0);
        {
            const SignalStack sut;
            ASSERT_TRUE(sut.isValid());
            // While the object lives, its own stack replaces the earlier one.
            EXPECT_NE(currentAlternateStack().ss_sp, static_cast<void *>(earlier));
        }
        EXPECT_EQ(currentAlternateStack().ss_sp, static_cast<void *>(earlier));
        EXPECT_EQ(currentAlternateStack().ss_size, sizeof(earlier));

        static char later[64 * 1024];
        {
            const SignalStack sut;
            stack_t replacement{};
            replacement.ss_sp = later;
            replacement.ss_size = sizeof(later);
            // Switching stacks inside the scope means the destructor finds another stack current,
            // so it leaves that one in place and only unmaps its own mapping.
            ASSERT_EQ(sigaltstack(&replacement, nullptr), 0);
        }
        // Someone else's choice is not undone.
        EXPECT_EQ(currentAlternateStack().ss_sp, static_cast<void *>(later));
        stack_t none{};
        none.ss_flags = SS_DISABLE;
        // The thread drops the static buffer as its alternate stack before it ends.
        sigaltstack(&none, nullptr);
    }).join();
}

TEST(SignalStack, DestroyedOnAnotherThreadTheStackStaysMappedForItsThread)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<SignalStack> handedOver;
    bool destroyed = false;
    stack_t seenAfter{};
    std::thread owner([&] {
        // The owner constructs while holding the lock and then waits, which releases the lock so
        // the main thread can take it and destroy the object.
        std::unique_lock<std::mutex> lock(mutex);
        handedOver = std::make_unique<SignalStack>();
        changed.notify_all();
        changed.wait(lock, [&] { return destroyed; });
        seenAfter = currentAlternateStack();
        // The thread still has the stack and it is still there.
        EXPECT_TRUE(enabled(seenAfter));
        EXPECT_EQ(protectionAt(seenAfter.ss_sp), "rw-p");
        stack_t none{};
        none.ss_flags = SS_DISABLE;
        // The owner disables its alternate stack itself, so it no longer points into memory that
        // the test unmaps afterwards.
        sigaltstack(&none, nullptr);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return handedOver != nullptr; });
        ASSERT_TRUE(handedOver->isValid());
        // Destroyed on a thread other than its owner, so the destructor returns early and the
        // mapping stays in place.
        handedOver.reset();
        destroyed = true;
        changed.notify_all();
    }
    owner.join();
    // What the test leaked on purpose goes now.
    munmap(static_cast<char *>(seenAfter.ss_sp) - pageSize(), seenAfter.ss_size + pageSize());
}

}  // namespace
