/*
 * Turns each inference-time report into one analytics message queued under a mutex, and lets the
 * drain move the whole queue into the caller's list, with a warning counting dropped events first
 * when the bounded queue lost older ones.
 */
#include "Component/Service/MLService/Corvane/Adapters/DravikAnalyticsRunner.h"

#include <QMutexLocker>

#include "Base/Core/Common/CorvaneLog.h"
#include "Component/Service/MLService/Corvane/Adapters/DravikSlots.h"

void DravikAnalyticsRunner::reportInferenceTime(const QString &stage, double milliseconds)
{
    corvane::RunnerAsyncMessage message;
    corvane::AnalyticsMessage *analytics = message.mutable_analytics();
    analytics->set_event_key("inference_time");
    corvane::KeyValue *stageParam = analytics->add_params();
    stageParam->set_key("stage");
    stageParam->set_value(stage.toStdString());
    corvane::KeyValue *timeParam = analytics->add_params();
    timeParam->set_key("time_ms");
    // QString::number ignores the default locale, so the decimal point stays a dot even under a
    // German locale; 2.0006 rounds to "2.001".
    timeParam->set_value(QString::number(milliseconds, 'f', 3).toStdString());

    // Only the append is locked, so concurrent reporters wait for each other just that long.
    QMutexLocker locker(&m_mutex);
    m_pending.append(std::move(message));
}

void DravikAnalyticsRunner::takePendingMessages(QList<corvane::RunnerAsyncMessage> &out)
{
    corvane::AsyncMessageQueue::Dropped dropped;
    QList<corvane::RunnerAsyncMessage> taken;
    {
        QMutexLocker locker(&m_mutex);
        taken = m_pending.take(&dropped);
    }
    // Built outside the lock: whatever is queued meanwhile belongs to the next drain.
    if (dropped.count > 0) {
        out.append(corvane::droppedMessagesNotice(
            CorvaneLog::linePrefix(__FILE__, cvFunctionText(), __LINE__), dropped,
            "analytics events"));
    }
    // The taken events follow anything the caller's list already held and the warning, if any.
    out.append(std::move(taken));
}

DravikAnalyticsRunner::~DravikAnalyticsRunner()
{
    if (getAnalytics() == this) {
        setAnalytics(nullptr);
    }
}
