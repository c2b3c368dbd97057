#include "LatencySamples.h"

#include <cmath>
#include <numeric>
#include <vector>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using e2e::SampleRow;

namespace {

std::vector<double> oneTo(int n)
{
    std::vector<double> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 1.0);
    return v;
}

TEST(LatencySamples, PercentileFollowsTheNearestRankRule)
{
    struct Case
    {
        std::vector<double> samples;
        double p;
        double expected;
    };
    const std::vector<Case> cases{
        {oneTo(100), 0.99, 99.0},  // 0.99 * 100 is not exactly 99 in binary
        {oneTo(100), 0.5, 50.0},
        {oneTo(100), 0.0, 1.0},
        {oneTo(100), 1.0, 100.0},
        {oneTo(2000), 0.99, 1980.0},
        {oneTo(4), 0.5, 2.0},  // the lower of the two middle samples
        {{7.5}, 0.99, 7.5},
        {{3.0, 1.0, 2.0}, 0.5, 2.0},  // order of the input does not matter
        {{9.0, 1.0, 9.0, 1.0}, 0.75, 9.0},
    };
    for (const Case &c : cases) {
        EXPECT_DOUBLE_EQ(e2e::percentile(c.samples, c.p), c.expected)
            << c.samples.size() << " samples, p " << c.p;
    }
    EXPECT_TRUE(std::isnan(e2e::percentile({}, 0.5)));
}

TEST(LatencySamples, P99NeedsTenSamplesAboveIt)
{
    EXPECT_TRUE(e2e::enoughSamplesFor(2000, 0.99));  // 20 above
    EXPECT_TRUE(e2e::enoughSamplesFor(1000, 0.99));  // 10 above
    EXPECT_FALSE(e2e::enoughSamplesFor(999, 0.99));  // 9 above
    EXPECT_FALSE(e2e::enoughSamplesFor(300, 0.99));  // 3 above: the old default
    EXPECT_FALSE(e2e::enoughSamplesFor(0, 0.5));
    EXPECT_TRUE(e2e::enoughSamplesFor(20, 0.5));
}

TEST(LatencySamples, CsvFieldsAreQuotedOnlyWhenTheyNeedIt)
{
    EXPECT_EQ(e2e::csvField("VOCODER_fp16"), "VOCODER_fp16");
    EXPECT_EQ(e2e::csvField("a,b"), "\"a,b\"");
    EXPECT_EQ(e2e::csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(e2e::csvField("two\nlines"), "\"two\nlines\"");
    EXPECT_EQ(e2e::csvField(""), "");
}

TEST(LatencySamples, CsvHoldsAHeaderAndOneLinePerSampleWithEmptyFieldsForUnmeasuredTimes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("samples.csv")).toStdString();
    SampleRow request{"DCAE", "representative", 0, 0.0126, 4.5, 3.25, 0.0624, 7.8250001};
    SampleRow direct;
    direct.method = "MEL,2";
    direct.model = "direct";
    direct.index = 17;
    direct.totalMs = 4.0;
    std::string error;
    ASSERT_TRUE(e2e::writeSamplesCsv(path, {request, direct}, &error)) << error;

    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(),
              "method,model,index,host_write_ms,tick_wait_ms,runner_ms,host_read_ms,total_ms\n"
              "DCAE,representative,0,0.013,4.500,3.250,0.062,7.825\n"
              "\"MEL,2\",direct,17,,,,,4.000\n");
}

TEST(LatencySamples, CsvThatCannotBeWrittenSaysWhere)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("missing/samples.csv")).toStdString();
    std::string error;
    EXPECT_FALSE(e2e::writeSamplesCsv(path, {}, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
}

}  // namespace
