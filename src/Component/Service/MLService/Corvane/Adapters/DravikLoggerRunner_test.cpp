/*
 * Checks the logger adapter through its drain: each level's call queues one message at that level
 * with every field filled, source and function texts become well-formed UTF-8 that survives a
 * protobuf round trip, a drain appends in call order after what the list holds and empties the
 * queue, and concurrent logging and draining neither loses nor doubles a message. It also checks
 * that destroying an adapter clears the process-wide slot only when the slot names that adapter.
 */
#include "Component/Service/MLService/Corvane/Adapters/DravikLoggerRunner.h"

#include <string>
#include <thread>
#include <vector>

#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "Component/Service/MLService/Corvane/Adapters/DravikSlots.h"
#include "LogCapture.h"

namespace {

using LogCall = void (IDravikLogger::*)(const char *, const char *, int, const QString &);

// One row: the interface member to call and the level its queued message must carry.
struct LevelCase
{
    const char *name;
    LogCall call;
    corvane::LogLevel level;
};

class LoggerLevel : public ::testing::TestWithParam<LevelCase>
{
};

TEST_P(LoggerLevel, QueuesOneLogMessageAtTheOperationsLevel)
{
    DravikLoggerRunner sut;
    // Calls go through the IDravikLogger reference, so each row reaches the override the interface
    // dispatches to.
    IDravikLogger &logger = sut;
    (logger.*GetParam().call)("Service.cpp", "corvane::Service::f", 17, QStringLiteral("text"));

    QList<corvane::RunnerAsyncMessage> drained;
    sut.takePendingMessages(drained);
    ASSERT_EQ(drained.size(), 1);
    ASSERT_EQ(drained[0].payload_case(), corvane::RunnerAsyncMessage::kLog);
    EXPECT_EQ(drained[0].log().level(), GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoggerLevel,
    ::testing::Values(LevelCase{"debug", &IDravikLogger::logDebug, corvane::LOG_DEBUG},
                      LevelCase{"info", &IDravikLogger::logInfo, corvane::LOG_INFO},
                      LevelCase{"warning", &IDravikLogger::logWarning, corvane::LOG_WARNING},
                      LevelCase{"error", &IDravikLogger::logError, corvane::LOG_ERROR},
                      LevelCase{"critical", &IDravikLogger::logCritical, corvane::LOG_CRITICAL}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DravikLoggerRunner, FillsEveryFieldOfTheLogMessage)
{
    DravikLoggerRunner sut;
    // The timestamps taken before and after the call bound the message's timestamp_ms on both
    // sides.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // The message holds ü, ß, € and an emoji outside the Basic Multilingual Plane, plus a
    // bracketed prefix that must pass through untouched.
    sut.logWarning("src/a/File.cpp", "ns::Class::method", 321,
                   QStringLiteral("Grüße \u20ac \U0001F600 [CorvaneService:f:1] x"));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    QList<corvane::RunnerAsyncMessage> drained;
    sut.takePendingMessages(drained);
    ASSERT_EQ(drained.size(), 1);
    const corvane::LogMessage &log = drained[0].log();
    // The expected UTF-8 is split after "\xC3\x9F" because the following 'e' is a hex digit and
    // would otherwise extend the escape.
    EXPECT_EQ(log.message(), std::string("Gr\xC3\xBC\xC3\x9F"
                                         "e \xE2\x82\xAC \xF0\x9F\x98\x80 "
                                         "[CorvaneService:f:1] x"));
    EXPECT_EQ(log.source_file(), "src/a/File.cpp");
    EXPECT_EQ(log.function(), "ns::Class::method");
    EXPECT_EQ(log.line(), 321);
    EXPECT_GE(log.timestamp_ms(), before);
    EXPECT_LE(log.timestamp_ms(), after);
}

TEST(DravikLoggerRunner, KeepsEmptyContextTextsAndLineZero)
{
    DravikLoggerRunner sut;
    sut.logInfo("", "", 0, QStringLiteral("[CorvaneMain:main:12] Starting Corvane"));

    QList<corvane::RunnerAsyncMessage> drained;
    sut.takePendingMessages(drained);
    ASSERT_EQ(drained.size(), 1);
    EXPECT_EQ(drained[0].log().source_file(), "");
    EXPECT_EQ(drained[0].log().function(), "");
    EXPECT_EQ(drained[0].log().line(), 0);
    EXPECT_EQ(drained[0].log().message(), "[CorvaneMain:main:12] Starting Corvane");
}

// The same input is passed as both the source file and the function; expected is what each must
// become.
struct Utf8Case
{
    const char *name;
    const char *input;
    const char *expected;
};

class LoggerContextText : public ::testing::TestWithParam<Utf8Case>
{
};

// The host decodes a response as a whole; one ill-formed string would make it drop every line.
TEST_P(LoggerContextText, IsQueuedAsWellFormedUtf8)
{
    DravikLoggerRunner sut;
    sut.logInfo(GetParam().input, GetParam().input, 1, QStringLiteral("m"));

    QList<corvane::RunnerAsyncMessage> drained;
    sut.takePendingMessages(drained);
    ASSERT_EQ(drained.size(), 1);
    EXPECT_EQ(drained[0].log().source_file(), std::string(GetParam().expected));
    EXPECT_EQ(drained[0].log().function(), std::string(GetParam().expected));

    // The message is wrapped in a response envelope, serialised and parsed back as it would
    // travel, and parsing must succeed with the sanitised strings.
    corvane::CorvaneMessage envelope;
    envelope.mutable_control_response()->add_async_messages()->CopyFrom(drained[0]);
    std::string bytes;
    ASSERT_TRUE(envelope.SerializeToString(&bytes));
    corvane::CorvaneMessage decoded;
    EXPECT_TRUE(decoded.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
}

// The UTF-8 bytes of U+FFFD, the replacement character.
#define REPL "\xEF\xBF\xBD"
// Traced through nextSequence: in "caf\xE9" the lead E9 expects continuations but '.' is not one,
// so only E9 is replaced. E2 82 at the end is an acceptable but incomplete prefix, so one
// replacement covers both bytes. After E0 the second byte must be at least A0, so E0, 80 and AF
// are each replaced. After ED it must be at most 9F, so a surrogate's A0 fails. After F4 it must
// be at most 8F, so 90 fails, while F4 8F BF BF is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, LoggerContextText,
    ::testing::Values(Utf8Case{"ascii", "plain/File.cpp", "plain/File.cpp"},
                      Utf8Case{"wellFormedMultibyte", "d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80.cpp",
                               "d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80.cpp"},
                      Utf8Case{"latin1Byte", "caf\xE9.cpp", "caf" REPL ".cpp"},
                      Utf8Case{"loneContinuation",
                               "a\x80"
                               "b",
                               "a" REPL "b"},
                      Utf8Case{"truncatedAtEnd", "a\xE2\x82", "a" REPL},
                      Utf8Case{"truncatedBeforeAscii", "\xF0\x9F\x98x", REPL "x"},
                      Utf8Case{"overlongSlash", "\xC0\xAF", REPL REPL},
                      Utf8Case{"overlongThreeByte", "\xE0\x80\xAF", REPL REPL REPL},
                      Utf8Case{"surrogate", "\xED\xA0\x80", REPL REPL REPL},
                      Utf8Case{"aboveUnicode", "\xF4\x90\x80\x80", REPL REPL REPL REPL},
                      Utf8Case{"invalidLead", "\xFF\xFE", REPL REPL},
                      Utf8Case{"highestCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}),
    [](const auto &info) { return std::string(info.param.name); });
#undef REPL

TEST(DravikLoggerRunner, DrainAppendsInCallOrderAfterWhatTheListHoldsAndEmptiesTheQueue)
{
    DravikLoggerRunner sut;
    QList<corvane::RunnerAsyncMessage> drained;
    sut.takePendingMessages(drained);
    EXPECT_TRUE(drained.isEmpty());

    corvane::RunnerAsyncMessage earlier;
    earlier.mutable_analytics()->set_event_key("earlier");
    // An entry already in the caller's list must stay first; the drain only appends.
    drained.append(earlier);
    sut.logInfo("", "", 1, QStringLiteral("one"));
    sut.logError("", "", 2, QStringLiteral("two"));
    sut.logDebug("", "", 3, QStringLiteral("three"));
    sut.takePendingMessages(drained);

    ASSERT_EQ(drained.size(), 4);
    EXPECT_EQ(drained[0].analytics().event_key(), "earlier");
    EXPECT_EQ(drained[1].log().message(), "one");
    EXPECT_EQ(drained[2].log().message(), "two");
    EXPECT_EQ(drained[3].log().message(), "three");

    QList<corvane::RunnerAsyncMessage> again;
    sut.takePendingMessages(again);
    EXPECT_TRUE(again.isEmpty());
}

// Several threads log while another drains: every message arrives at most once or is counted
// as dropped, and each thread's messages keep their order.
TEST(DravikLoggerRunner, ConcurrentLoggingAndDrainingLosesAndDoublesNothing)
{
    // 4 threads of 2000 messages each make 8000 in all, enough for a slow drainer to let the bound
    // drop some.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    DravikLoggerRunner sut;
    // Each logger adds one when it finishes. The drainer loops until all have finished.
    std::atomic<int> finished{0};
    QList<corvane::RunnerAsyncMessage> drained;

    std::thread drainer([&] {
        while (finished.load() < kThreads) {
            sut.takePendingMessages(drained);
            std::this_thread::yield();
        }
        // One more drain after the loop catches messages queued after its last pass.
        sut.takePendingMessages(drained);
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The line field carries the thread index and the message text its sequence
                // number, so the check below can tell senders apart.
                sut.logInfo("", "", t, QString::number(i));
            }
            finished.fetch_add(1);
        });
    }
    for (auto &thread : loggers) {
        thread.join();
    }
    drainer.join();

    // A drainer slower than the loggers lets the queue reach its bound: the oldest messages
    // are then dropped, and the warning that takes their place counts them.
    static const QRegularExpression notice(QStringLiteral("\\] Dropped (\\d+) log messages: "));
    qsizetype delivered = 0;
    qsizetype dropped = 0;
    std::vector<int> next(kThreads, 0);
    for (const auto &message : drained) {
        // The loggers only call logInfo, so every warning must be a drop notice. Its count is
        // added to the dropped total instead of being treated as a delivered message.
        if (message.log().level() == corvane::LOG_WARNING) {
            const QRegularExpressionMatch match =
                notice.match(QString::fromStdString(message.log().message()));
            ASSERT_TRUE(match.hasMatch()) << message.log().message();
            dropped += match.captured(1).toLongLong();
            continue;
        }
        const int thread = message.log().line();
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, kThreads);
        const int number = std::stoi(message.log().message());
        // Numbers from one thread must rise. Gaps are allowed where messages were dropped, but a
        // repeat or a step back would mean a doubled or reordered message.
        ASSERT_GE(number, next[thread]) << "thread " << thread;
        next[thread] = number + 1;
        ++delivered;
    }
    // Delivered messages plus counted drops must account for each of the 8000 messages exactly
    // once.
    EXPECT_EQ(delivered + dropped, kThreads * kPerThread);
}

TEST(DravikSlots, HoldTheLoggerAdapterUntilThatAdapterIsDestroyed)
{
    {
        DravikLoggerRunner adapter;
        setLogger(&adapter);
        EXPECT_EQ(getLogger(), &adapter);
    }
    // The adapter's destructor emptied the slot because the slot still named it.
    EXPECT_EQ(getLogger(), nullptr);

    DravikLoggerRunner installed;
    setLogger(&installed);
    {
        // This adapter was never installed, so its destruction must leave the slot alone.
        DravikLoggerRunner other;
    }
    EXPECT_EQ(getLogger(), &installed);
    // Empties the slot before the stack object it names goes away, so no later test finds it.
    setLogger(nullptr);
}

}  // namespace
