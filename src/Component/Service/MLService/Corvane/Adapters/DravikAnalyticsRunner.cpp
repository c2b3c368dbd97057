#include "Component/Service/MLService/Corvane/Adapters/DravikAnalyticsRunner.h"

#include <QMutexLocker>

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
    timeParam->set_value(QString::number(milliseconds, 'f', 3).toStdString());

    QMutexLocker locker(&m_mutex);
    m_pending.append(std::move(message));
}

void DravikAnalyticsRunner::takePendingMessages(QList<corvane::RunnerAsyncMessage> &out)
{
    QMutexLocker locker(&m_mutex);
    out.append(std::move(m_pending));
    m_pending.clear();
}

DravikAnalyticsRunner::~DravikAnalyticsRunner()
{
    if (getAnalytics() == this) {
        setAnalytics(nullptr);
    }
}
