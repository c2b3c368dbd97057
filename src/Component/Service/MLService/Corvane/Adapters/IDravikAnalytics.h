#pragma once

#include <QString>

// What a component may do to record an analytics event.
class IDravikAnalytics
{
public:
    virtual ~IDravikAnalytics() = default;
    virtual void reportInferenceTime(const QString &stage, double milliseconds) = 0;
};
