#pragma once

#include <cstdint>
#include <functional>

#include <QTimer>

namespace corvane {

// Gives back the memory that requests grew once the runner has been idle for a while, never
// inside a request: a run keeps what it needed (the sessions' arenas above all), so requests
// that follow each other closely never fault those pages in again. Growth is measured as the
// process's resident memory after a request against before it; a request that grew it by at
// least `growthBytes` arms a single-shot timer of `idleMs` on the calling thread's event loop,
// and every later request puts the timer off until it is over. The timer fires once per growth,
// never periodically, so an idle runner does no work. Silent unless the release fails (one
// warning).
class IdleMemoryRelease
{
public:
    static constexpr int kIdleMs = 2000;
    // Well above what an ordinary request of the representative models adds to a warm runner
    // (a few MiB), well below what a long vocoder chunk adds (hundreds of MiB).
    static constexpr std::int64_t kGrowthBytes = std::int64_t(64) << 20;

    using Release = std::function<void()>;
    using ResidentBytes = std::function<std::int64_t()>;

    explicit IdleMemoryRelease(Release release, ResidentBytes residentBytes = {},
                               int idleMs = kIdleMs, std::int64_t growthBytes = kGrowthBytes);
    IdleMemoryRelease(const IdleMemoryRelease &) = delete;
    IdleMemoryRelease &operator=(const IdleMemoryRelease &) = delete;

    // Around the handling of every request.
    void requestStarting();
    void requestFinished();

    // A release is owed and waits for the runner to stay idle.
    bool isPending() const { return m_owed; }
    bool isTimerRunning() const { return m_timer.isActive(); }

private:
    void releaseNow();

    Release m_release;
    ResidentBytes m_residentBytes;
    const int m_idleMs;
    const std::int64_t m_growthBytes;
    QTimer m_timer;
    std::int64_t m_before = -1;
    bool m_owed = false;
};

}  // namespace corvane
