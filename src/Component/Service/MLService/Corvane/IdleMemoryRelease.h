#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include <QTimer>

#include "Component/Service/MLService/TessalSynth/TessalInferenceBackend.h"

namespace corvane {

// Gives back the memory that a model's runs grew once that model has been idle for a while,
// never inside a run: a model keeps what it needed (its session's arena above all), so runs that
// follow each other closely never fault those pages in again. Growth is measured as the process's
// resident memory after a run against before it; a run that grew it by at least `growthBytes`
// makes its model owe a give-back, due `idleMs` after that model's last run. Only the model's
// own runs put it off: control requests and other models' runs do not, so a host that polls
// still gets the memory back.
//
// A single-shot timer on the calling thread's event loop fires at the earliest due give-back,
// never periodically, so an idle runner does no work. The give-back itself runs on a thread of
// its own, which frees hundreds of MiB at a time without holding the loop: heartbeats, the
// parent check and requests go on meanwhile. Silent unless a model's give-back fails (one
// warning naming the model; the others still give theirs back).
class IdleMemoryRelease
{
public:
    static constexpr int kIdleMs = 2000;
    // Well above what an ordinary request of the representative models adds to a warm runner
    // (a few MiB), well below what a long vocoder chunk adds (hundreds of MiB).
    static constexpr std::int64_t kGrowthBytes = std::int64_t(64) << 20;
    // A give-back that falls due while the previous one still runs is looked at again this much
    // later.
    static constexpr int kBusyRetryMs = 100;

    // Called on the give-back thread, for one model at a time.
    using Release = std::function<void(TessalModel)>;
    using ResidentBytes = std::function<std::int64_t()>;

    explicit IdleMemoryRelease(Release release, ResidentBytes residentBytes = {},
                               int idleMs = kIdleMs, std::int64_t growthBytes = kGrowthBytes);
    // Waits for a give-back under way.
    ~IdleMemoryRelease();
    IdleMemoryRelease(const IdleMemoryRelease &) = delete;
    IdleMemoryRelease &operator=(const IdleMemoryRelease &) = delete;

    // Watches one run of `model` for as long as it lives, on the event loop's thread.
    class Run
    {
    public:
        Run(IdleMemoryRelease &owner, TessalModel model);
        ~Run();
        Run(const Run &) = delete;
        Run &operator=(const Run &) = delete;

    private:
        IdleMemoryRelease &m_owner;
        const TessalModel m_model;
        const std::int64_t m_before;
    };

    // `model` owes a give-back that has not started yet.
    bool isPending(TessalModel model) const { return m_models[int(model)].owed; }
    bool isTimerRunning() const { return m_timer.isActive(); }
    // A give-back runs on its thread.
    bool isReleasing() const { return m_releasing.load(std::memory_order_acquire); }

private:
    using Clock = std::chrono::steady_clock;

    struct Model
    {
        bool owed = false;
        Clock::time_point due;
    };

    void runFinished(TessalModel model, std::int64_t before);
    void onTimeout();
    // Starts the timer for the earliest give-back owed, or stops it when none is.
    void armTimer();
    void startRelease(const QList<TessalModel> &models);
    void joinReleaseThread();
    static void *releaseThread(void *self);

    Release m_release;
    ResidentBytes m_residentBytes;
    const std::chrono::milliseconds m_idle;
    const std::int64_t m_growthBytes;
    QTimer m_timer;
    Model m_models[kTessalModelCount];
    // The give-back thread and the models it gives back; the list is written only while no such
    // thread runs.
    pthread_t m_thread{};
    bool m_threadStarted = false;
    QList<TessalModel> m_releasingModels;
    std::atomic<bool> m_releasing{false};
};

}  // namespace corvane
