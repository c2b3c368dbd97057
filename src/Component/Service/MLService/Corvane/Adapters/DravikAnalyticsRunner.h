#pragma once

#include <QList>
#include <QMutex>
#include <QString>

#include "Component/Service/MLService/Corvane/Adapters/AsyncMessageQueue.h"
#include "Component/Service/MLService/Corvane/Adapters/IDravikAnalytics.h"
#include "Corvane.pb.h"

// The runner's analytics recorder: every event becomes one queued RunnerAsyncMessage (payload
// `analytics`) for the host's next response. Same ordering and drain guarantees as the logger.
class DravikAnalyticsRunner : public IDravikAnalytics
{
public:
    constexpr DravikAnalyticsRunner() = default;
    // Leaves the process-wide slot empty if it still names this object, so nothing that
    // runs later in static destruction reaches a destroyed adapter.
    ~DravikAnalyticsRunner() override;
    DravikAnalyticsRunner(const DravikAnalyticsRunner &) = delete;
    DravikAnalyticsRunner &operator=(const DravikAnalyticsRunner &) = delete;

    // Event "inference_time" with the parameters stage and time_ms, the time in fixed-point
    // notation with three decimals whatever the locale (12.5 gives "12.500").
    void reportInferenceTime(const QString &stage, double milliseconds) override;

    // Appends every queued message to `out`, oldest first, and empties the queue. The queue is
    // bounded (AsyncMessageQueue): when older messages were dropped, one warning line that
    // counts them comes first, in their place.
    void takePendingMessages(QList<corvane::RunnerAsyncMessage> &out);

private:
    QMutex m_mutex;
    corvane::AsyncMessageQueue m_pending;
};
