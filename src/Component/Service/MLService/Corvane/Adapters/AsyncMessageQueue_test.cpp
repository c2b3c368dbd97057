// The bound on what the adapters keep for the host's next response.

#include "Component/Service/MLService/Corvane/Adapters/AsyncMessageQueue.h"

#include <string>

#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "Component/Service/MLService/Corvane/Adapters/DravikAnalyticsRunner.h"
#include "Component/Service/MLService/Corvane/Adapters/DravikLoggerRunner.h"
#include "LogCapture.h"

using corvane::kMaxQueuedAsyncBytes;
using corvane::kMaxQueuedAsyncMessages;
using corvane::RunnerAsyncMessage;
using testsupport::expectedLine;
using testsupport::sourceLineOf;

namespace {

// The line that stands in for `count` dropped messages of `what`, from `adapter`'s drain.
QString noticeText(const char *source, const QString &adapter, qsizetype count, const char *what)
{
    return expectedLine(adapter, adapter + QStringLiteral("::takePendingMessages"),
                        sourceLineOf(source, QStringLiteral("__LINE__")),
                        QStringLiteral("Dropped %1 %2: no response took them before more than "
                                       "256 messages or 262144 bytes were waiting")
                            .arg(count)
                            .arg(QString::fromLatin1(what)));
}

size_t serialisedBytes(const QList<RunnerAsyncMessage> &messages, qsizetype from)
{
    size_t bytes = 0;
    for (qsizetype i = from; i < messages.size(); ++i) {
        bytes += messages[i].ByteSizeLong();
    }
    return bytes;
}

RunnerAsyncMessage logMessage(int line, qsizetype textLength)
{
    RunnerAsyncMessage message;
    message.mutable_log()->set_line(line);
    message.mutable_log()->set_message(std::string(static_cast<size_t>(textLength), 'x'));
    return message;
}

TEST(AsyncMessageQueue, HoldsNoMoreThanItsBoundsHoweverManyAreAppended)
{
    constexpr int kPerPhase = 10000;
    corvane::AsyncMessageQueue sut;
    // Short lines reach the count bound; then long ones the byte bound.
    const int lengths[] = {40, 9000};
    int line = 0;
    for (const int length : lengths) {
        SCOPED_TRACE(length);
        qsizetype largestCount = 0;
        size_t largestBytes = 0;
        for (int i = 0; i < kPerPhase; ++i) {
            sut.append(logMessage(line++, length));
            largestCount = std::max(largestCount, sut.size());
            largestBytes = std::max(largestBytes, sut.bytes());
        }
        EXPECT_LE(largestCount, kMaxQueuedAsyncMessages);
        EXPECT_LE(largestBytes, kMaxQueuedAsyncBytes);
        if (length == lengths[0]) {
            EXPECT_EQ(largestCount, kMaxQueuedAsyncMessages);
        } else {
            EXPECT_GT(largestBytes + logMessage(0, length).ByteSizeLong(), kMaxQueuedAsyncBytes);
        }
    }

    corvane::AsyncMessageQueue::Dropped dropped;
    const QList<RunnerAsyncMessage> kept = sut.take(&dropped);
    EXPECT_EQ(dropped.count + kept.size(), line);
    // The newest survive, in order.
    for (qsizetype i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(kept[i].log().line(), line - kept.size() + i);
    }
    EXPECT_EQ(sut.size(), 0);
    EXPECT_EQ(sut.bytes(), 0u);
    sut.take(&dropped);
    EXPECT_EQ(dropped.count, 0);
}

TEST(AsyncMessageQueue, KeepsTheLongestRunOfNewestMessagesWithinBothBounds)
{
    constexpr int kAppends = 600;
    const auto lengthOf = [](int i) { return 100 + (i * 37) % 3000; };
    corvane::AsyncMessageQueue sut;
    for (int i = 0; i < kAppends; ++i) {
        sut.append(logMessage(i, lengthOf(i)));
    }
    qsizetype expectedKept = 0;
    size_t expectedBytes = 0;
    for (int i = kAppends - 1; i >= 0 && expectedKept < kMaxQueuedAsyncMessages; --i) {
        const size_t bytes = logMessage(i, lengthOf(i)).ByteSizeLong();
        if (expectedBytes + bytes > kMaxQueuedAsyncBytes) {
            break;
        }
        expectedBytes += bytes;
        ++expectedKept;
    }
    ASSERT_GT(expectedKept, 1);
    EXPECT_EQ(sut.bytes(), expectedBytes);

    corvane::AsyncMessageQueue::Dropped dropped;
    const QList<RunnerAsyncMessage> kept = sut.take(&dropped);
    EXPECT_EQ(kept.size(), expectedKept);
    EXPECT_EQ(serialisedBytes(kept, 0), expectedBytes);
    EXPECT_EQ(dropped.count, kAppends - expectedKept);
    ASSERT_FALSE(kept.isEmpty());
    EXPECT_EQ(kept.first().log().line(), kAppends - expectedKept);
    EXPECT_EQ(kept.last().log().line(), kAppends - 1);
}

TEST(DravikLoggerRunner, PastItsBoundTheOldestMessagesGiveWayToOneLineCountingThem)
{
    constexpr int kCalls = 3 * kMaxQueuedAsyncMessages + 17;
    DravikLoggerRunner sut;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < kCalls; ++i) {
        sut.logInfo("", "", i, QStringLiteral("line %1").arg(i));
    }

    QList<RunnerAsyncMessage> drained;
    sut.takePendingMessages(drained);
    ASSERT_EQ(drained.size(), kMaxQueuedAsyncMessages + 1);
    const corvane::LogMessage &notice = drained[0].log();
    EXPECT_EQ(QString::fromStdString(notice.message()),
              noticeText(CORVANE_LOGGER_SOURCE, QStringLiteral("DravikLoggerRunner"),
                         kCalls - kMaxQueuedAsyncMessages, "log messages"));
    EXPECT_EQ(notice.level(), corvane::LOG_WARNING);
    EXPECT_EQ(notice.source_file(), "");
    EXPECT_EQ(notice.function(), "");
    EXPECT_EQ(notice.line(), 0);
    // Stamped as the newest message it stands for: no later than the first survivor.
    EXPECT_GE(notice.timestamp_ms(), before);
    EXPECT_LE(notice.timestamp_ms(), drained[1].log().timestamp_ms());
    for (qsizetype i = 1; i < drained.size(); ++i) {
        ASSERT_EQ(drained[i].log().line(), kCalls - kMaxQueuedAsyncMessages + i - 1);
    }

    // The count starts afresh after each drain.
    sut.logInfo("", "", 0, QStringLiteral("after"));
    QList<RunnerAsyncMessage> next;
    sut.takePendingMessages(next);
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next[0].log().message(), "after");
}

TEST(DravikLoggerRunner, LongLinesAreBoundByTheirBytes)
{
    constexpr int kCalls = 100;
    DravikLoggerRunner sut;
    for (int i = 0; i < kCalls; ++i) {
        sut.logWarning("", "", i, QString(10000, QLatin1Char('a' + i % 26)));
    }
    QList<RunnerAsyncMessage> drained;
    sut.takePendingMessages(drained);
    ASSERT_GE(drained.size(), 2);
    const qsizetype kept = drained.size() - 1;
    EXPECT_LT(kept, kMaxQueuedAsyncMessages);
    EXPECT_LE(serialisedBytes(drained, 1), kMaxQueuedAsyncBytes);
    EXPECT_GT(serialisedBytes(drained, 1) + drained[1].ByteSizeLong(), kMaxQueuedAsyncBytes);
    EXPECT_EQ(QString::fromStdString(drained[0].log().message()),
              noticeText(CORVANE_LOGGER_SOURCE, QStringLiteral("DravikLoggerRunner"), kCalls - kept,
                         "log messages"));
    for (qsizetype i = 1; i < drained.size(); ++i) {
        ASSERT_EQ(drained[i].log().line(), kCalls - kept + i - 1);
    }
}

TEST(DravikLoggerRunner, TheNewestLineIsKeptEvenWhenItAloneExceedsTheByteBound)
{
    DravikLoggerRunner sut;
    for (int i = 0; i < 5; ++i) {
        sut.logInfo("", "", i, QStringLiteral("small"));
    }
    sut.logInfo("", "", 5, QString(300000, QLatin1Char('z')));
    QList<RunnerAsyncMessage> drained;
    sut.takePendingMessages(drained);
    ASSERT_EQ(drained.size(), 2);
    EXPECT_EQ(
        QString::fromStdString(drained[0].log().message()),
        noticeText(CORVANE_LOGGER_SOURCE, QStringLiteral("DravikLoggerRunner"), 5, "log messages"));
    EXPECT_EQ(drained[1].log().line(), 5);
    EXPECT_EQ(drained[1].log().message().size(), 300000u);
}

TEST(DravikAnalyticsRunner, PastItsBoundTheOldestEventsGiveWayToOneLineCountingThem)
{
    constexpr int kEvents = kMaxQueuedAsyncMessages + 44;
    DravikAnalyticsRunner sut;
    for (int i = 0; i < kEvents; ++i) {
        sut.reportInferenceTime(QString::number(i), 1.0);
    }
    QList<RunnerAsyncMessage> drained;
    RunnerAsyncMessage earlier;
    earlier.mutable_log()->set_message("earlier");
    drained.append(earlier);
    sut.takePendingMessages(drained);
    ASSERT_EQ(drained.size(), 1 + 1 + kMaxQueuedAsyncMessages);
    EXPECT_EQ(drained[0].log().message(), "earlier");
    EXPECT_EQ(QString::fromStdString(drained[1].log().message()),
              noticeText(CORVANE_ANALYTICS_SOURCE, QStringLiteral("DravikAnalyticsRunner"), 44,
                         "analytics events"));
    EXPECT_EQ(drained[1].log().level(), corvane::LOG_WARNING);
    for (qsizetype i = 2; i < drained.size(); ++i) {
        ASSERT_EQ(drained[i].analytics().params(0).value(), std::to_string(44 + i - 2));
    }
}

}  // namespace
