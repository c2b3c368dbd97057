// The runner's log routing, with the runner's main source compiled into this test (its entry
// renamed, see CMakeLists), so the real handler and the real adapter objects are under test.

#include <string>

#include <QtGlobal>

#include <gtest/gtest.h>

#include "Component/Service/MLService/Corvane/Adapters/DravikSlots.h"
#include "Component/Service/MLService/Corvane/CorvaneService.h"

void installLogRouting();
void qtMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

namespace {

QList<corvane::RunnerAsyncMessage> drain()
{
    QList<corvane::RunnerAsyncMessage> messages;
    appendPendingAsyncMessages(messages);
    return messages;
}

// Before start-up has filled the slot (or after the logger is gone at exit): the line goes to
// the standard error stream. Runs in a child process, so the slots here stay untouched.
TEST(RunnerLogRoutingDeathTest, WithoutALoggerALineGoesToTheErrorStream)
{
    EXPECT_EXIT(
        {
            setLogger(nullptr);
            QMessageLogContext context;
            qtMessageHandler(QtWarningMsg, context, QStringLiteral("early \u00e9"));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^\\[Corvane\\] early \xC3\xA9\n$");
}

class RunnerLogRouting : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { installLogRouting(); }
    void SetUp() override { drain(); }
};

TEST_F(RunnerLogRouting, FillsTheThreeSlots)
{
    ASSERT_NE(getLogger(), nullptr);
    ASSERT_NE(getAnalytics(), nullptr);
    ASSERT_NE(getConfig(), nullptr);
    EXPECT_EQ(getConfig()->value(), QStringLiteral("auto"));

    getAnalytics()->reportInferenceTime(QStringLiteral("decoder"), 1.5);
    getLogger()->logInfo("", "", 0, QStringLiteral("after"));
    const auto messages = drain();
    // The logger's queue is drained before the analytics queue, whatever the call order.
    ASSERT_EQ(messages.size(), 2);
    EXPECT_TRUE(messages[0].has_log());
    EXPECT_TRUE(messages[1].has_analytics());
    EXPECT_TRUE(drain().isEmpty());
}

struct LevelCase
{
    const char *name;
    QtMsgType type;
    corvane::LogLevel level;
};

class RunnerLogLevel : public RunnerLogRouting, public ::testing::WithParamInterface<LevelCase>
{
};

TEST_P(RunnerLogLevel, QueuesTheLineAtItsLevelWithTheContext)
{
    QMessageLogContext context("dir/Source.cpp", 77, "void ns::f()", nullptr);
    testing::internal::CaptureStderr();
    qtMessageHandler(GetParam().type, context, QStringLiteral("text"));
    testing::internal::GetCapturedStderr();
    const auto messages = drain();
    ASSERT_EQ(messages.size(), 1);
    const corvane::LogMessage &log = messages[0].log();
    EXPECT_EQ(log.level(), GetParam().level);
    EXPECT_EQ(log.message(), "text");
    EXPECT_EQ(log.source_file(), "dir/Source.cpp");
    EXPECT_EQ(log.function(), "void ns::f()");
    EXPECT_EQ(log.line(), 77);
}

// A Qt critical message is the host's LOG_ERROR; only fatal is LOG_CRITICAL.
INSTANTIATE_TEST_SUITE_P(Table, RunnerLogLevel,
                         ::testing::Values(LevelCase{"debug", QtDebugMsg, corvane::LOG_DEBUG},
                                           LevelCase{"info", QtInfoMsg, corvane::LOG_INFO},
                                           LevelCase{"warning", QtWarningMsg, corvane::LOG_WARNING},
                                           LevelCase{"critical", QtCriticalMsg, corvane::LOG_ERROR},
                                           LevelCase{"fatal", QtFatalMsg, corvane::LOG_CRITICAL}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RunnerLogRouting, ANullContextIsQueuedWithEmptyTextsAndItsLine)
{
    QMessageLogContext context(nullptr, 12, nullptr, nullptr);
    qCritical("through Qt");
    qtMessageHandler(QtInfoMsg, context, QStringLiteral("direct"));
    const auto messages = drain();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].log().level(), corvane::LOG_ERROR);
    EXPECT_EQ(messages[0].log().message(), "through Qt");
    EXPECT_EQ(messages[1].log().source_file(), "");
    EXPECT_EQ(messages[1].log().function(), "");
    EXPECT_EQ(messages[1].log().line(), 12);
}

TEST_F(RunnerLogRouting, OnlyAFatalLineAlsoReachesTheErrorStream)
{
    testing::internal::CaptureStderr();
    QMessageLogContext context;
    qtMessageHandler(QtCriticalMsg, context, QStringLiteral("bad"));
    qtMessageHandler(QtFatalMsg, context, QStringLiteral("worse \u00fc"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Corvane FATAL] worse \xC3\xBC\n");
    // The handler itself ends nothing: the process is still here, both lines queued.
    EXPECT_EQ(drain().size(), 2);
}

}  // namespace
