/*
 * These tests capture Qt messages with LogCapture and compare their type, text and context with
 * what the reporters write. The expected line number is found by searching this source for a
 * marker comment, so the expectations still hold when lines move.
 */
#include "Base/Core/Common/Assert/AAssert.h"

#include <gtest/gtest.h>

#include "LogCapture.h"

using testsupport::LogCapture;
using testsupport::sourceLineOf;

namespace {

TEST(AAssert, TrueConditionWritesNothingAndIsEvaluatedOnce)
{
    LogCapture capture;
    int evaluations = 0;
    // The pre-increment shows that the condition is evaluated exactly once: a second evaluation
    // would leave 2 and fail the check below.
    A_ASSERT(++evaluations == 1);
    EXPECT_EQ(evaluations, 1);
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST(AAssert, FalseConditionWritesOneCriticalReportAndContinues)
{
    LogCapture capture;
    bool continued = false;
    // The marker comment must stay on the same line as this A_ASSERT, because sourceLineOf finds
    // the expected line through it.
    A_ASSERT(false);  // assert-false-line
    continued = true;
    EXPECT_TRUE(continued);

    const int line = sourceLineOf(__FILE__, QStringLiteral("// assert-false-line"));
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].type, QtCriticalMsg);
    EXPECT_EQ(messages[0].text, QStringLiteral("!!A_ASSERT failed: \"false\" in file %1, line %2")
                                    .arg(QString::fromUtf8(__FILE__))
                                    .arg(line));
    EXPECT_EQ(messages[0].file, QString::fromUtf8(__FILE__));
    EXPECT_EQ(messages[0].line, line);
    // The function is empty because the reporters pass a null function to QMessageLogger.
    EXPECT_TRUE(messages[0].function.isEmpty());
}

TEST(AAssert, PercentSignsInTheConditionAreWrittenUnchanged)
{
    LogCapture capture;
    const int value = 7;
    A_ASSERT(value % 2 == 0);
    ASSERT_EQ(capture.messages().size(), 1);
    EXPECT_TRUE(capture.messages()[0].text.startsWith(
        QStringLiteral("!!A_ASSERT failed: \"value % 2 == 0\" in file ")));
}

TEST(AAssert, WithTextPutsTheSecondTextInQuotesAndTheFirstInParentheses)
{
    LogCapture capture;
    // "%s" in the first text shows that it is copied as an argument and never read as a format.
    reportAssertFailureWithText("first %s", "second", "/src/x.cpp", 30);
    reportUnreachable("/src/y.cpp", 5);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].text,
              QStringLiteral("!!A_ASSERT failed: \"second\"(first %s), file /src/x.cpp, line 30"));
    EXPECT_EQ(messages[0].type, QtCriticalMsg);
    EXPECT_EQ(messages[1].text, QStringLiteral("A_UNREACHABLE was reached on file /src/y.cpp, line 5."));
    EXPECT_EQ(messages[1].line, 5);
}

TEST(AAssertDeathTest, FatalFormEndsTheProcessAfterTheMessage)
{
    // The threadsafe style runs the death test in a freshly executed child, and EXPECT_DEATH
    // matches this pattern against the child's standard error.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(reportAssertFailureFatal("cond", "/src/z.cpp", 9),
                 "!!A_ASSERT failed: \"cond\" in file /src/z.cpp, line 9");
}

}  // namespace
