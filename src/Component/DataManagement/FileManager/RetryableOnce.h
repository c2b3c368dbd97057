#pragma once

#include <atomic>
#include <mutex>

// A one-time initialisation flag that, unlike a plain "done" flag set before the work, lets a
// failed attempt be made again: call() runs the function unless an earlier call completed it.
// Callers that arrive while another thread runs it wait and then return without running it.
// When the function throws, the exception reaches its caller, the flag stays unset, and the
// next call (or a waiting caller) makes the attempt again.
//
// std::call_once promises the same, but libstdc++ builds it on pthread_once, which on some
// targets deadlocks when the function throws; this is short enough to own.
class RetryableOnce
{
public:
    template <typename Function>
    void call(Function &&function)
    {
        if (m_done.load(std::memory_order_acquire)) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_done.load(std::memory_order_relaxed)) {
            return;
        }
        function();
        m_done.store(true, std::memory_order_release);
    }

    bool isDone() const { return m_done.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_done{false};
    std::mutex m_mutex;
};
