#pragma once

#include <QMutex>
#include <QString>

#include "Component/Service/MLService/Corvane/Adapters/IDravikConfig.h"

// The runner's configuration: one text value, safe to read and write from any thread.
class DravikConfigRunner : public IDravikConfig
{
public:
    explicit DravikConfigRunner(const QString &value);
    // Leaves the process-wide slot empty if it still names this object, so nothing that
    // runs later in static destruction reaches a destroyed adapter.
    ~DravikConfigRunner() override;
    DravikConfigRunner(const DravikConfigRunner &) = delete;
    DravikConfigRunner &operator=(const DravikConfigRunner &) = delete;

    QString value() override;
    void setValue(const QString &value);

private:
    QMutex m_mutex;
    QString m_value;
};
