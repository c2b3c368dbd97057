/*
 * Checks the analytics adapter through its drain: one report queues one "inference_time" event
 * whose stage is UTF-8 and whose time has three decimals under any locale, a drain keeps order and
 * empties the queue, and destroying an adapter clears the process-wide slot only when the slot
 * names that adapter.
 */
#include "Component/Service/MLService/Corvane/Adapters/DravikAnalyticsRunner.h"

#include <string>

#include <QLocale>

#include <gtest/gtest.h>

#include "Component/Service/MLService/Corvane/Adapters/DravikSlots.h"

namespace {

// One table row: a duration and the exact time_ms text it must queue.
struct TimeCase
{
    double milliseconds;
    const char *text;
};

class InferenceTime : public ::testing::TestWithParam<TimeCase>
{
};

TEST_P(InferenceTime, IsQueuedAsOneEventWithStageAndThreeDecimals)
{
    DravikAnalyticsRunner sut;
    // The stage contains é, so the check below also shows the QString is stored as UTF-8, as the
    // two bytes C3 A9.
    sut.reportInferenceTime(QStringLiteral("vocoder \u00e9"), GetParam().milliseconds);

    QList<corvane::RunnerAsyncMessage> drained;
    sut.takePendingMessages(drained);
    ASSERT_EQ(drained.size(), 1);
    ASSERT_EQ(drained[0].payload_case(), corvane::RunnerAsyncMessage::kAnalytics);
    const corvane::AnalyticsMessage &event = drained[0].analytics();
    EXPECT_EQ(event.event_key(), "inference_time");
    ASSERT_EQ(event.params_size(), 2);
    EXPECT_EQ(event.params(0).key(), "stage");
    EXPECT_EQ(event.params(0).value(), "vocoder \xC3\xA9");
    EXPECT_EQ(event.params(1).key(), "time_ms");
    EXPECT_EQ(event.params(1).value(), GetParam().text);
}

// 0.0004 rounds down to "0.000" and 2.0006 up to "2.001", -1.25 keeps its sign, and 1234567 stays
// in fixed notation rather than exponent form.
INSTANTIATE_TEST_SUITE_P(Table, InferenceTime,
                         ::testing::Values(TimeCase{12.5, "12.500"}, TimeCase{0.0, "0.000"},
                                           TimeCase{-1.25, "-1.250"},
                                           TimeCase{1234567.0, "1234567.000"},
                                           TimeCase{0.0004, "0.000"}, TimeCase{2.0006, "2.001"}));

TEST(DravikAnalyticsRunner, FormatsTheTimeTheSameWayUnderAnotherLocale)
{
    // The previous default is saved and restored right after the report, so only that call runs
    // under a locale whose decimal separator is a comma, and later tests see the old default.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    DravikAnalyticsRunner sut;
    sut.reportInferenceTime(QStringLiteral("s"), 1234.5);
    QLocale::setDefault(previous);

    QList<corvane::RunnerAsyncMessage> drained;
    sut.takePendingMessages(drained);
    ASSERT_EQ(drained.size(), 1);
    EXPECT_EQ(drained[0].analytics().params(1).value(), "1234.500");
}

TEST(DravikAnalyticsRunner, DrainKeepsOrderAndEmptiesTheQueue)
{
    DravikAnalyticsRunner sut;
    QList<corvane::RunnerAsyncMessage> drained;
    // Draining an empty queue appends nothing.
    sut.takePendingMessages(drained);
    EXPECT_TRUE(drained.isEmpty());

    sut.reportInferenceTime(QStringLiteral("a"), 1);
    sut.reportInferenceTime(QStringLiteral("b"), 2);
    sut.takePendingMessages(drained);
    ASSERT_EQ(drained.size(), 2);
    EXPECT_EQ(drained[0].analytics().params(0).value(), "a");
    EXPECT_EQ(drained[1].analytics().params(0).value(), "b");

    QList<corvane::RunnerAsyncMessage> again;
    sut.takePendingMessages(again);
    EXPECT_TRUE(again.isEmpty());
}

TEST(DravikSlots, HoldTheAnalyticsAdapterUntilThatAdapterIsDestroyed)
{
    {
        DravikAnalyticsRunner adapter;
        setAnalytics(&adapter);
        EXPECT_EQ(getAnalytics(), &adapter);
    }
    // Leaving the scope destroyed the adapter the slot named, and its destructor emptied the slot.
    EXPECT_EQ(getAnalytics(), nullptr);

    DravikAnalyticsRunner installed;
    setAnalytics(&installed);
    {
        // Destroying an adapter the slot does not name must leave the installed one in place.
        DravikAnalyticsRunner other;
    }
    EXPECT_EQ(getAnalytics(), &installed);
    // Leaves the slot empty for whatever runs after this test.
    setAnalytics(nullptr);
}

}  // namespace
