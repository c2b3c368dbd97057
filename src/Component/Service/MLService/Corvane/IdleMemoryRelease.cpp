#include "Component/Service/MLService/Corvane/IdleMemoryRelease.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "Base/Core/Common/CorvaneLog.h"
#include "Foundation/Platform/HeapMemory.h"
#include "Foundation/Platform/SignalStack.h"

namespace corvane {

namespace {

constexpr const char *kFailed = "Failed to give back memory while idle:";

}  // namespace

IdleMemoryRelease::IdleMemoryRelease(Sessions sessions, int idleMs, std::int64_t growthBytes)
    : m_sessions(std::move(sessions)), m_idle(idleMs), m_growthBytes(growthBytes)
{
    m_timer.setSingleShot(true);
    // Never early: a coarse timer may fire before the model has been idle for the full time.
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { onTimeout(); });
}

IdleMemoryRelease::~IdleMemoryRelease()
{
    m_timer.stop();
    joinThread();
    m_session.reset();
}

IdleMemoryRelease::Run::Run(IdleMemoryRelease &owner, TessalModel model)
    : m_owner(owner), m_model(model)
{
    ++owner.m_models[int(model)].runs;
}

IdleMemoryRelease::Run::~Run()
{
    m_owner.runFinished(m_model);
}

void IdleMemoryRelease::runFinished(TessalModel model)
{
    Model &state = m_models[int(model)];
    if (m_sessions.heldBytes(model) >= m_growthBytes) {
        state.owed = true;
    }
    if (state.owed) {
        state.due = Clock::now() + m_idle;
        armTimer();
    }
}

void IdleMemoryRelease::armTimer()
{
    bool any = false;
    Clock::time_point earliest;
    for (const Model &model : m_models) {
        if (model.owed && (!any || model.due < earliest)) {
            earliest = model.due;
            any = true;
        }
    }
    if (!any) {
        m_timer.stop();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now());
    m_timer.start(int(std::max<std::int64_t>(wait.count(), 0)));
}

void IdleMemoryRelease::onTimeout()
{
    // The step under way arms the timer again when it ends.
    if (isReleasing()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < kTessalModelCount; ++i) {
        if (m_models[i].owed && m_models[i].due <= now) {
            m_models[i].owed = false;
            m_model = TessalModel(i);
            m_runsAtStart = m_models[i].runs;
            startStep(Step::Make);
            return;
        }
    }
    armTimer();
}

void IdleMemoryRelease::startStep(Step step)
{
    m_step = step;
    m_error.clear();
    m_postponed = false;
    // Kernels may run on this thread while a session is made: it needs a signal stack for the
    // crash handler.
    const int error = platform::startThreadWithSignalStack(&m_thread, nullptr, &stepThread, this);
    m_threadStarted = error == 0;
    if (!m_threadStarted) {
        cvWarning() << kFailed << tessalModelName(m_model) << std::strerror(error);
        // A session stays with this object until the next step or the end.
        m_step = Step::None;
        armTimer();
    }
}

void *IdleMemoryRelease::stepThread(void *self)
{
    auto *owner = static_cast<IdleMemoryRelease *>(self);
    const Step step = owner->m_step;
    if (step == Step::Make) {
        try {
            owner->m_session = owner->m_sessions.make(owner->m_model);
        } catch (const TessalIdleSessionPostponed &e) {
            owner->m_error = e.what();
            owner->m_postponed = true;
        } catch (const std::exception &e) {
            owner->m_error = e.what();
        }
    } else {
        owner->m_session.reset();
        platform::releaseFreedHeapMemory();
    }
    // The loop takes over; the timer's thread is the loop's.
    QMetaObject::invokeMethod(
        &owner->m_timer, [owner, step] { step == Step::Make ? owner->made() : owner->destroyed(); },
        Qt::QueuedConnection);
    return nullptr;
}

void IdleMemoryRelease::made()
{
    joinThread();
    m_step = Step::None;
    Model &state = m_models[int(m_model)];
    // A cause that may pass is met again after another idle time, silently, a few times in a
    // row at most: one that keeps coming is a failure.
    const bool postponed = m_postponed && state.postponements < kPostponements;
    state.postponements = postponed ? state.postponements + 1 : 0;
    if (!m_error.empty() && !postponed) {
        cvWarning() << kFailed << tessalModelName(m_model) << m_error.c_str();
        armTimer();
        return;
    }
    // A run meanwhile has used the session in place: the fresh one is stale.
    if (m_session && state.runs == m_runsAtStart) {
        m_session = m_sessions.install(std::move(m_session));
    }
    // Whatever met the making (a run, a release, another session's change, a postponement), a
    // session in place that still holds its growth owes the give-back again; not before another
    // idle time, so that one that cannot take never loops.
    if (!state.owed && m_sessions.heldBytes(m_model) >= m_growthBytes) {
        state.owed = true;
        state.due = Clock::now() + m_idle;
    }
    if (m_session) {
        startStep(Step::Destroy);
        return;
    }
    armTimer();
}

void IdleMemoryRelease::destroyed()
{
    joinThread();
    m_step = Step::None;
    armTimer();
}

void IdleMemoryRelease::joinThread()
{
    if (m_threadStarted) {
        pthread_join(m_thread, nullptr);
        m_threadStarted = false;
    }
}

}  // namespace corvane
