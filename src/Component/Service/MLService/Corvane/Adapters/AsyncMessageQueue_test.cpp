// The bound on what the adapters keep for the host's next response, as the host receives it:
// what an adapter's drain hands over after many messages were queued.

#include "Component/Service/MLService/Corvane/Adapters/AsyncMessageQueue.h"

#include <functional>
#include <string>

#include <QDateTime>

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

enum class Adapter
{
    Logger,
    Analytics
};

// Messages queued one after the other: message i is a log line of `length(i)` characters with
// line number i, or an analytics event whose key is i.
struct BoundCase
{
    const char *name;
    Adapter adapter;
    int count;
    std::function<int(int)> length;  // log lines only
};

void PrintTo(const BoundCase &c, std::ostream *os)
{
    *os << c.name;
}

// Which message a delivered one is (its line number or its event key).
int indexOf(const RunnerAsyncMessage &message, Adapter adapter)
{
    return adapter == Adapter::Logger ? message.log().line()
                                      : std::stoi(message.analytics().params(0).value());
}

class AdapterQueueBound : public ::testing::TestWithParam<BoundCase>
{
};

// Whatever was queued, a drain hands over the longest run of newest messages that fits both
// bounds, in order, behind one warning that counts the others (none when nothing was dropped);
// the messages already in the caller's list stay first, and the count starts afresh.
TEST_P(AdapterQueueBound, TheNewestWithinBothBoundsSurviveBehindOneLineCountingTheRest)
{
    const BoundCase &c = GetParam();
    DravikLoggerRunner logger;
    DravikAnalyticsRunner analytics;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < c.count; ++i) {
        if (c.adapter == Adapter::Logger) {
            logger.logInfo("", "", i, QString(c.length(i), QLatin1Char('a' + i % 26)));
        } else {
            analytics.reportInferenceTime(QString::number(i), 1.0);
        }
    }
    const auto drain = [&](QList<RunnerAsyncMessage> &out) {
        if (c.adapter == Adapter::Logger) {
            logger.takePendingMessages(out);
        } else {
            analytics.takePendingMessages(out);
        }
    };
    QList<RunnerAsyncMessage> drained;
    RunnerAsyncMessage earlier;
    earlier.mutable_log()->set_message("earlier");
    drained.append(earlier);
    drain(drained);

    ASSERT_GE(drained.size(), 2);
    EXPECT_EQ(drained[0].log().message(), "earlier");
    const bool noticed = drained[1].has_log() && drained[1].log().line() == 0 &&
                         drained[1].log().level() == corvane::LOG_WARNING &&
                         drained[1].log().source_file().empty();
    const qsizetype first = noticed ? 2 : 1;
    const qsizetype kept = drained.size() - first;
    const qsizetype dropped = c.count - kept;

    // Within both bounds (the newest alone may exceed the byte bound), and not one message
    // fewer than they allow.
    EXPECT_LE(kept, kMaxQueuedAsyncMessages);
    ASSERT_GE(kept, 1);
    const size_t keptBytes = serialisedBytes(drained, first);
    if (kept > 1) {
        EXPECT_LE(keptBytes, kMaxQueuedAsyncBytes);
    }
    if (dropped > 0 && kept < kMaxQueuedAsyncMessages) {
        // The next older message, as the adapter made it, would have broken the byte bound.
        const int older = int(dropped) - 1;
        DravikLoggerRunner probe;
        probe.logInfo("", "", older, QString(c.length(older), QLatin1Char('a' + older % 26)));
        QList<RunnerAsyncMessage> probed;
        probe.takePendingMessages(probed);
        ASSERT_EQ(probed.size(), 1);
        EXPECT_GT(keptBytes + probed[0].ByteSizeLong(), kMaxQueuedAsyncBytes);
    }
    // The newest, in order.
    for (qsizetype i = 0; i < kept; ++i) {
        ASSERT_EQ(indexOf(drained[first + i], c.adapter), dropped + i) << i;
    }
    // One warning, exactly when something was dropped, counting it.
    ASSERT_EQ(noticed, dropped > 0);
    if (noticed) {
        const bool isLogger = c.adapter == Adapter::Logger;
        EXPECT_EQ(
            QString::fromStdString(drained[1].log().message()),
            isLogger ? noticeText(CORVANE_LOGGER_SOURCE, QStringLiteral("DravikLoggerRunner"),
                                  dropped, "log messages")
                     : noticeText(CORVANE_ANALYTICS_SOURCE, QStringLiteral("DravikAnalyticsRunner"),
                                  dropped, "analytics events"));
        EXPECT_EQ(drained[1].log().function(), "");
        // Stamped as the newest message it stands for: no later than the first survivor.
        EXPECT_GE(drained[1].log().timestamp_ms(), before);
        if (isLogger) {
            EXPECT_LE(drained[1].log().timestamp_ms(), drained[2].log().timestamp_ms());
        }
    }

    QList<RunnerAsyncMessage> again;
    drain(again);
    EXPECT_TRUE(again.isEmpty());
    if (c.adapter == Adapter::Logger) {
        logger.logInfo("", "", 0, QStringLiteral("after"));
        drain(again);
        ASSERT_EQ(again.size(), 1);
        EXPECT_EQ(again[0].log().message(), "after");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdapterQueueBound,
    ::testing::Values(
        BoundCase{"FewShortLinesAllArrive", Adapter::Logger, 10, [](int) { return 40; }},
        BoundCase{"ExactlyTheCountBound", Adapter::Logger, kMaxQueuedAsyncMessages,
                  [](int) { return 40; }},
        BoundCase{"ManyShortLinesMeetTheCountBound", Adapter::Logger,
                  3 * kMaxQueuedAsyncMessages + 17, [](int) { return 40; }},
        BoundCase{"LongLinesMeetTheByteBound", Adapter::Logger, 100, [](int) { return 10000; }},
        BoundCase{"MixedLengthsMeetWhicheverBoundComesFirst", Adapter::Logger, 600,
                  [](int i) { return 100 + (i * 37) % 3000; }},
        BoundCase{"TheNewestLineAloneExceedsTheByteBound", Adapter::Logger, 6,
                  [](int i) { return i == 5 ? 300000 : 5; }},
        BoundCase{"ManyAnalyticsEventsMeetTheCountBound", Adapter::Analytics,
                  kMaxQueuedAsyncMessages + 44, [](int) { return 0; }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
