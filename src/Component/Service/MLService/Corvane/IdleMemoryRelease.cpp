#include "Component/Service/MLService/Corvane/IdleMemoryRelease.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "Base/Core/Common/CorvaneLog.h"
#include "Foundation/Platform/HeapMemory.h"
#include "Foundation/Platform/SignalStack.h"

namespace corvane {

IdleMemoryRelease::IdleMemoryRelease(Release release, ResidentBytes residentBytes, int idleMs,
                                     std::int64_t growthBytes)
    : m_release(std::move(release)),
      m_residentBytes(residentBytes ? std::move(residentBytes) : &platform::residentBytes),
      m_idle(idleMs),
      m_growthBytes(growthBytes)
{
    m_timer.setSingleShot(true);
    // Never early: a coarse timer may fire before the model has been idle for the full time.
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { onTimeout(); });
}

IdleMemoryRelease::~IdleMemoryRelease()
{
    m_timer.stop();
    joinReleaseThread();
}

IdleMemoryRelease::Run::Run(IdleMemoryRelease &owner, TessalModel model)
    : m_owner(owner), m_model(model), m_before(owner.m_residentBytes())
{
}

IdleMemoryRelease::Run::~Run()
{
    m_owner.runFinished(m_model, m_before);
}

void IdleMemoryRelease::runFinished(TessalModel model, std::int64_t before)
{
    const std::int64_t after = m_residentBytes();
    Model &state = m_models[int(model)];
    if (before >= 0 && after >= 0 && after - before >= m_growthBytes) {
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
    if (isReleasing()) {
        m_timer.start(kBusyRetryMs);
        return;
    }
    const Clock::time_point now = Clock::now();
    QList<TessalModel> due;
    for (int i = 0; i < kTessalModelCount; ++i) {
        if (m_models[i].owed && m_models[i].due <= now) {
            m_models[i].owed = false;
            due.append(TessalModel(i));
        }
    }
    if (!due.isEmpty()) {
        startRelease(due);
    }
    armTimer();
}

void IdleMemoryRelease::startRelease(const QList<TessalModel> &models)
{
    joinReleaseThread();
    m_releasingModels = models;
    m_releasing.store(true, std::memory_order_release);
    // Kernels run on this thread too: it needs a signal stack for the crash handler.
    const int error =
        platform::startThreadWithSignalStack(&m_thread, nullptr, &releaseThread, this);
    m_threadStarted = error == 0;
    if (!m_threadStarted) {
        m_releasing.store(false, std::memory_order_release);
        cvWarning() << "Failed to give back memory while idle:" << std::strerror(error);
    }
}

void *IdleMemoryRelease::releaseThread(void *self)
{
    auto *owner = static_cast<IdleMemoryRelease *>(self);
    for (const TessalModel model : std::as_const(owner->m_releasingModels)) {
        try {
            owner->m_release(model);
        } catch (const std::exception &e) {
            cvWarning() << "Failed to give back memory while idle:" << tessalModelName(model)
                        << e.what();
        }
    }
    owner->m_releasing.store(false, std::memory_order_release);
    return nullptr;
}

void IdleMemoryRelease::joinReleaseThread()
{
    if (m_threadStarted) {
        pthread_join(m_thread, nullptr);
        m_threadStarted = false;
    }
}

}  // namespace corvane
