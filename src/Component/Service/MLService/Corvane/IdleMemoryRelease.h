#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QTimer>

#include "Component/Service/MLService/TessalSynth/TessalInferenceBackend.h"

namespace corvane {

// Gives back the memory that a model's runs left held once that model has been idle for a while,
// never inside a run: a model keeps what it needed (its session's arena above all), so runs that
// follow each other closely never fault those pages in again. After each run of a model,
// succeeded or failed, the model owes a give-back when its session holds `growthBytes` or more
// beyond what it held when made (a figure of that session alone, which no other model's runs or
// give-backs move); the give-back is due `idleMs` after that model's last run. Only the model's
// own runs put it off: control requests and other models' runs do not, so a host that polls
// still gets the memory back.
//
// The give-back replaces the model's session by a fresh one, in three steps that keep the event
// loop free: the fresh session is made on a thread of its own, installed on the loop between
// runs (not when the model ran meanwhile, nor when the backend hands it back because the model's
// session changed: the fresh session goes then, and a session in place that still holds its
// growth owes a new give-back), and the replaced session destroyed on a thread again, with the C
// library's freed memory.
// Its cost is a session's making, whatever size the model served. A single-shot timer on the
// loop fires at the earliest due give-back, never periodically, so an idle runner does no work.
// Silent unless a model's give-back fails (one warning naming the model; the others still give
// theirs back). A give-back postponed (its fresh session could not be made now but may be later)
// is owed again, silently, unless it was postponed kPostponements times in a row already: then
// it fails. One give-back at a time.
class IdleMemoryRelease
{
public:
    static constexpr int kIdleMs = 2000;
    // Well above what an ordinary request of the representative models leaves in a session (a
    // few MiB), well below what a long vocoder chunk does (hundreds of MiB).
    static constexpr std::int64_t kGrowthBytes = std::int64_t(64) << 20;
    // Give-backs of a model postponed in a row (TessalIdleSessionPostponed) that are tried again
    // silently; the next postponement is a failure.
    static constexpr int kPostponements = 2;

    // What the give-back does with the sessions; see TessalInferenceBackend's idle give-back.
    struct Sessions
    {
        // On the loop's thread, after each run.
        std::function<std::int64_t(TessalModel)> heldBytes;
        // On the give-back thread.
        std::function<std::unique_ptr<TessalIdleSession>(TessalModel)> make;
        // On the loop's thread, between runs.
        std::function<std::unique_ptr<TessalIdleSession>(std::unique_ptr<TessalIdleSession>)>
            install;
    };

    explicit IdleMemoryRelease(Sessions sessions, int idleMs = kIdleMs,
                               std::int64_t growthBytes = kGrowthBytes);
    // Waits for a give-back step under way and destroys the sessions it holds.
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
    };

    // `model` owes a give-back that has not started yet.
    bool isPending(TessalModel model) const { return m_models[int(model)].owed; }
    bool isTimerRunning() const { return m_timer.isActive(); }
    // A give-back is under way: its session is being made, or awaits installation, or a session
    // is being destroyed.
    bool isReleasing() const { return m_step != Step::None; }

private:
    using Clock = std::chrono::steady_clock;

    enum class Step
    {
        None,
        Make,
        Destroy,
    };

    struct Model
    {
        bool owed = false;
        Clock::time_point due;
        // Runs so far: a run during the making makes the fresh session stale.
        std::uint64_t runs = 0;
        // Give-backs postponed in a row.
        int postponements = 0;
    };

    void runFinished(TessalModel model);
    void onTimeout();
    // Starts the timer for the earliest give-back owed, or stops it when none is.
    void armTimer();
    void startStep(Step step);
    // On the loop, once a step's thread has ended.
    void made();
    void destroyed();
    void joinThread();
    static void *stepThread(void *self);

    Sessions m_sessions;
    const std::chrono::milliseconds m_idle;
    const std::int64_t m_growthBytes;
    QTimer m_timer;
    Model m_models[kTessalModelCount];

    // The give-back under way; the fields below are handed between the loop and the step's
    // thread, written by one only while the other leaves them alone (a thread's start and join).
    Step m_step = Step::None;
    TessalModel m_model = TessalModel::DCAE;
    std::uint64_t m_runsAtStart = 0;
    std::unique_ptr<TessalIdleSession> m_session;
    std::string m_error;
    bool m_postponed = false;
    pthread_t m_thread{};
    bool m_threadStarted = false;
};

}  // namespace corvane
