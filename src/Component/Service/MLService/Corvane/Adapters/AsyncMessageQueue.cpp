/*
 * Keeps runner async messages in a bounded first-in, first-out queue until the next response takes
 * them. append adds each message's serialised size and then drops the oldest while either bound is
 * exceeded, always keeping at least one. take hands over the messages and the drop record
 * together. droppedMessagesNotice turns that record into a warning log message.
 */
#include "Component/Service/MLService/Corvane/Adapters/AsyncMessageQueue.h"

#include <string>
#include <utility>

#include <QDateTime>

namespace corvane {

void AsyncMessageQueue::append(RunnerAsyncMessage &&message)
{
    // m_bytes is the sum of ByteSizeLong over queued messages: added here, subtracted per dropped
    // message and reset in take.
    m_bytes += message.ByteSizeLong();
    m_messages.append(std::move(message));
    // The size>1 guard keeps the newest message even when it alone exceeds 256 KiB.
    while (m_messages.size() > 1 &&
           (m_messages.size() > kMaxQueuedAsyncMessages || m_bytes > kMaxQueuedAsyncBytes)) {
        const RunnerAsyncMessage &oldest = m_messages.constFirst();
        m_bytes -= oldest.ByteSizeLong();
        ++m_dropped.count;
        // Overwritten on each drop, so it ends as the time of the newest dropped message.
        m_dropped.timestampMs =
            oldest.has_log() ? oldest.log().timestamp_ms() : QDateTime::currentMSecsSinceEpoch();
        // Erasing at the front only moves the list's start: no copy of what remains.
        m_messages.removeFirst();
    }
}

QList<RunnerAsyncMessage> AsyncMessageQueue::take(Dropped *dropped)
{
    *dropped = std::exchange(m_dropped, Dropped{});
    m_bytes = 0;
    return std::exchange(m_messages, {});
}

RunnerAsyncMessage droppedMessagesNotice(const QByteArray &linePrefix,
                                         const AsyncMessageQueue::Dropped &dropped,
                                         const char *what)
{
    // For count 3 and "log messages": "... Dropped 3 log messages: no response took them before
    // more than 256 messages or 262144 bytes were waiting".
    const QByteArray text = linePrefix + " Dropped " + QByteArray::number(dropped.count) + ' ' +
                            what + ": no response took them before more than " +
                            QByteArray::number(kMaxQueuedAsyncMessages) + " messages or " +
                            QByteArray::number(static_cast<qulonglong>(kMaxQueuedAsyncBytes)) +
                            " bytes were waiting";
    RunnerAsyncMessage notice;
    LogMessage *log = notice.mutable_log();
    log->set_level(LOG_WARNING);
    log->set_message(text.toStdString());
    log->set_timestamp_ms(dropped.timestampMs);
    return notice;
}

}  // namespace corvane
