#pragma once

#include <cstddef>

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include "Corvane.pb.h"

namespace corvane {

// How much waits for the host's next response at most: messages, and their serialised bytes.
// A response carries at most 61440 bytes, and the runner's largest burst between two responses
// in normal use (start-up, or a backend initialisation) is about a dozen lines; 256 messages or
// 256 KiB (four full responses) leave that twenty-fold room, while a host that keeps sending
// requests it gets no answer to can no longer grow the runner without limit.
inline constexpr qsizetype kMaxQueuedAsyncMessages = 256;
inline constexpr size_t kMaxQueuedAsyncBytes = 256 * 1024;

// Messages waiting for a response, oldest first. Past either bound the oldest are dropped and
// counted; the newest message is always kept, even when it alone exceeds the byte bound. Not
// synchronised: the owner locks.
class AsyncMessageQueue
{
public:
    // What was dropped since the queue was last taken.
    struct Dropped
    {
        qsizetype count = 0;
        // When the newest dropped message was made (its log time, else when it was dropped).
        qint64 timestampMs = 0;
    };

    constexpr AsyncMessageQueue() = default;

    void append(RunnerAsyncMessage &&message);
    // Every queued message, oldest first; the queue is left empty and its drop count at zero.
    QList<RunnerAsyncMessage> take(Dropped *dropped);

    qsizetype size() const { return m_messages.size(); }
    size_t bytes() const { return m_bytes; }

private:
    QList<RunnerAsyncMessage> m_messages;
    size_t m_bytes = 0;
    Dropped m_dropped;
};

// The warning that stands in for `dropped` messages of the kind `what` ("log messages"), in the
// log-line form: `linePrefix` ("[tag:function:line]") first.
RunnerAsyncMessage droppedMessagesNotice(const QByteArray &linePrefix,
                                         const AsyncMessageQueue::Dropped &dropped,
                                         const char *what);

}  // namespace corvane
