#pragma once

#include <QList>
#include <QMutex>
#include <QString>

#include "Component/Service/MLService/Corvane/Adapters/AsyncMessageQueue.h"
#include "Component/Service/MLService/Corvane/Adapters/IDravikLogger.h"
#include "Corvane.pb.h"

// The runner's logger: every log call becomes one queued RunnerAsyncMessage (payload `log`)
// that the service hands to the host in its next response.
//
// Any thread may log. Messages keep the order in which their appends took the mutex; a message
// queued while a drain runs lands in that drain or in the next one, never in both.
// Constant-initialisable, so a static object is usable before dynamic initialisation runs.
class DravikLoggerRunner : public IDravikLogger
{
public:
    constexpr DravikLoggerRunner() = default;
    // Leaves the process-wide slot empty if it still names this object, so nothing that
    // runs later in static destruction reaches a destroyed adapter.
    ~DravikLoggerRunner() override;
    DravikLoggerRunner(const DravikLoggerRunner &) = delete;
    DravikLoggerRunner &operator=(const DravikLoggerRunner &) = delete;

    void logDebug(const char *sourceFile, const char *function, int line,
                  const QString &message) override;
    void logInfo(const char *sourceFile, const char *function, int line,
                 const QString &message) override;
    void logWarning(const char *sourceFile, const char *function, int line,
                    const QString &message) override;
    void logError(const char *sourceFile, const char *function, int line,
                  const QString &message) override;
    void logCritical(const char *sourceFile, const char *function, int line,
                     const QString &message) override;

    // Builds the message and queues it. sourceFile and function are NUL-terminated and never
    // null; bytes that are not well-formed UTF-8 are replaced (U+FFFD), since one bad string
    // would make the host reject the whole response that carries it.
    void enqueueLog(corvane::LogLevel level, const char *sourceFile, const char *function, int line,
                    const QString &message);

    // Appends every queued message to `out`, oldest first, and empties the queue. The queue is
    // bounded (AsyncMessageQueue): when older messages were dropped, one warning line that
    // counts them comes first, in their place.
    void takePendingMessages(QList<corvane::RunnerAsyncMessage> &out);

private:
    QMutex m_mutex;
    corvane::AsyncMessageQueue m_pending;
};
