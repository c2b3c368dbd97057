#include "Component/Service/MLService/Corvane/IdleMemoryRelease.h"

#include <exception>
#include <utility>

#include "Base/Core/Common/CorvaneLog.h"
#include "Foundation/Platform/HeapMemory.h"

namespace corvane {

IdleMemoryRelease::IdleMemoryRelease(Release release, ResidentBytes residentBytes, int idleMs,
                                     std::int64_t growthBytes)
    : m_release(std::move(release)),
      m_residentBytes(residentBytes ? std::move(residentBytes) : &platform::residentBytes),
      m_idleMs(idleMs),
      m_growthBytes(growthBytes)
{
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { releaseNow(); });
}

void IdleMemoryRelease::requestStarting()
{
    m_timer.stop();
    m_before = m_residentBytes();
}

void IdleMemoryRelease::requestFinished()
{
    const std::int64_t after = m_residentBytes();
    if (m_before >= 0 && after >= 0 && after - m_before >= m_growthBytes) {
        m_owed = true;
    }
    m_before = -1;
    if (m_owed) {
        m_timer.start(m_idleMs);
    }
}

void IdleMemoryRelease::releaseNow()
{
    m_owed = false;
    try {
        m_release();
    } catch (const std::exception &e) {
        cvWarning() << "Failed to give back memory while idle:" << e.what();
    }
}

}  // namespace corvane
