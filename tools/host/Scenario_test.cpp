#include "Scenario.h"

#include <gtest/gtest.h>

namespace {

TEST(Scenario, RealTimeFactorIsAudioSecondsPerWallSecond)
{
    struct Case
    {
        qint64 samples;
        int sampleRate;
        qint64 wallNs;
        double expected;
    };
    const Case cases[] = {
        {24000, 24000, 500'000'000, 2.0},     // 1 s of audio in 0.5 s
        {16384, 24000, 682'666'667, 1.0},     // as fast as it plays
        {12000, 24000, 2'000'000'000, 0.25},  // slower than real time
        {65536, 48000, 13'653'333, 100.0},
        // Nothing to divide: no audio, no rate, no time.
        {0, 24000, 1'000'000, 0.0},
        {24000, 0, 1'000'000, 0.0},
        {24000, 24000, 0, 0.0},
        {24000, -1, 1'000'000, 0.0},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(corvanehost::realTimeFactor(c.samples, c.sampleRate, c.wallNs), c.expected,
                    1e-6 * c.expected + 1e-12)
            << c.samples << " samples at " << c.sampleRate << " Hz in " << c.wallNs << " ns";
    }
}

}  // namespace
