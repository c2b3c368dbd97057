/*
 * Tests the nearest-rank percentile, the sample-count check, CSV quoting and the written file,
 * then runs an external Python plotting script on a CSV made by writeSamplesCsv. The plotting
 * tests share a fixture that skips when python3 cannot import matplotlib. It writes the rows into
 * a temporary directory, runs the script and reads back the picture it produced. Each plot call
 * reuses the same CSV and picture paths in that directory.
 */
#include "LatencySamples.h"

#include <cmath>
#include <numeric>
#include <vector>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using e2e::SampleRow;

namespace {

std::vector<double> oneTo(int n)
{
    std::vector<double> v(static_cast<size_t>(n));
    // The vector is filled with 1, 2, ..., n, so each value equals its own rank and the expected
    // result is simply the nearest rank.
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
    // 2000 samples at p 0.99 give rank 1980. For {9, 1, 9, 1} at p 0.75 the rank is ceil(3 - 1e-9)
    // = 3, which is the first 9 once the values are sorted.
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
    // NaN never compares equal, so the empty case is checked with isnan.
    EXPECT_TRUE(std::isnan(e2e::percentile({}, 0.5)));
}

TEST(LatencySamples, P99NeedsTenSamplesAboveIt)
{
    // These calls use the default minAbove of 10. 2000 samples at p 0.99 leave 2000 - 1980 = 20
    // above the quantile.
    EXPECT_TRUE(e2e::enoughSamplesFor(2000, 0.99));  // 20 above
    EXPECT_TRUE(e2e::enoughSamplesFor(1000, 0.99));  // 10 above
    EXPECT_FALSE(e2e::enoughSamplesFor(999, 0.99));  // 9 above
    EXPECT_FALSE(e2e::enoughSamplesFor(300, 0.99));  // 3 above: the old default
    EXPECT_FALSE(e2e::enoughSamplesFor(0, 0.5));
    // 20 samples at p 0.5 have rank 10, leaving exactly 10 above, which is the boundary case.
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
    // The times test three-decimal rounding: 0.0126 becomes 0.013, 0.0624 becomes 0.062 and
    // 7.8250001 becomes 7.825.
    SampleRow request{"DCAE", "representative", 0, 0.0126, 4.5, 3.25, 0.0624, 7.8250001};
    // A default-constructed row keeps four times as NaN, which must come out as four empty fields.
    // Its comma-holding method must come out quoted.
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
    // The subdirectory does not exist, so fopen fails, and the error text must name the path.
    const std::string path = dir.filePath(QStringLiteral("missing/samples.csv")).toStdString();
    std::string error;
    EXPECT_FALSE(e2e::writeSamplesCsv(path, {}, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
}

}  // namespace

namespace {

// The picture is drawn from the CSV this code writes: the two must fit together.
class LatencyPicture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Any non-zero result skips the test instead of failing it, including a python3 that
        // cannot be started.
        if (QProcess::execute(QStringLiteral("/usr/bin/python3"),
                              {QStringLiteral("-c"), QStringLiteral("import matplotlib")}) != 0) {
            GTEST_SKIP() << "Debian's python3-matplotlib is not installed (scripts/setup.sh "
                            "installs it)";
        }
        ASSERT_TRUE(m_dir.isValid());
    }

    // Runs the plotting script on `rows`; its exit code, the picture's bytes in *png.
    int plot(const std::vector<SampleRow> &rows, QByteArray *png)
    {
        const QString csv = m_dir.filePath(QStringLiteral("samples.csv"));
        const QString picture = m_dir.filePath(QStringLiteral("latency.png"));
        std::string error;
        EXPECT_TRUE(e2e::writeSamplesCsv(csv.toStdString(), rows, &error)) << error;
        QProcess script;
        // The script takes the CSV path and then the picture path; the script's own path comes
        // from a macro.
        script.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(CORVANE_PLOT_SCRIPT), csv, picture});
        // The script gets up to 120 seconds. A timeout is recorded as a failure, but the method
        // still goes on to read the picture and the exit state.
        EXPECT_TRUE(script.waitForFinished(120000));
        QFile file(picture);
        // The picture is read only if the script created it; otherwise png stays empty, which the
        // refusal test relies on.
        if (file.open(QIODevice::ReadOnly)) {
            *png = file.readAll();
        }
        // A crash is reported as -1, so it can never pass as exit code 0.
        return script.exitStatus() == QProcess::NormalExit ? script.exitCode() : -1;
    }

    QTemporaryDir m_dir;
};

TEST_F(LatencyPicture, IsDrawnFromTheSamplesFileWithOnePanelPerMethod)
{
    std::vector<SampleRow> rows;
    // Builds 200 indices for each of two methods across three models. The jitter cycles from 0 to
    // 9 ms every ten indices to spread out wait and total times.
    for (size_t i = 0; i < 200; ++i) {
        const double jitter = double(i % 10);
        for (const char *method : {"DCAE", "VOCODER_fp16"}) {
            rows.push_back({method, "representative", i, 0.05, jitter, 3.0, 0.05, 3.1 + jitter});
            rows.push_back({method, "near-zero", i, 0.05, jitter, 0.2, 0.05, 0.3 + jitter});
            SampleRow direct;
            direct.method = method;
            direct.model = "direct";
            direct.index = i;
            direct.totalMs = 2.9 + jitter / 10;
            rows.push_back(direct);
        }
    }
    SampleRow heartbeat{"HEARTBEAT", "none", 0, 0.01, 4.0, 0.01, 0.02, 4.04};
    rows.push_back(heartbeat);  // no model: not a panel of its own

    QByteArray png;
    ASSERT_EQ(plot(rows, &png), 0);
    // Checks the PNG signature, and requires more than 10000 bytes so that an almost blank picture
    // fails.
    EXPECT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
    EXPECT_GT(png.size(), 10000);
}

TEST_F(LatencyPicture, RefusesASamplesFileWithoutRequests)
{
    SampleRow heartbeat{"HEARTBEAT", "none", 0, 0.01, 4.0, 0.01, 0.02, 4.04};
    QByteArray png;
    // With only a heartbeat row, the script must exit non-zero and leave no picture behind.
    EXPECT_NE(plot({heartbeat}, &png), 0);
    EXPECT_TRUE(png.isEmpty());
}

}  // namespace
