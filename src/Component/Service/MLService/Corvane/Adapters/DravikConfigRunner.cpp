/*
 * Holds one configuration string behind a mutex: reads copy it out and writes replace it under the
 * same lock, so no reader sees a half-written value.
 */
#include "Component/Service/MLService/Corvane/Adapters/DravikConfigRunner.h"

#include <QMutexLocker>

#include "Component/Service/MLService/Corvane/Adapters/DravikSlots.h"

DravikConfigRunner::DravikConfigRunner(const QString &value) : m_value(value) {}

QString DravikConfigRunner::value()
{
    QMutexLocker locker(&m_mutex);
    return m_value;
}

void DravikConfigRunner::setValue(const QString &value)
{
    QMutexLocker locker(&m_mutex);
    m_value = value;
}

DravikConfigRunner::~DravikConfigRunner()
{
    if (getConfig() == this) {
        setConfig(nullptr);
    }
}
