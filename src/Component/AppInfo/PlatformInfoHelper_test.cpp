/*
 * Tests the platform helper: a table of adapter lists through GPUModelsInfo, the byte-to-GiB
 * conversion, the hardware summary built from a fixed adapter list set through the platform layer,
 * and the pure CPU-description and power-source steps through case tables.
 */
#include "Component/AppInfo/PlatformInfoHelper_win.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "Foundation/Platform/GraphicsAdapters.h"
#include "LogCapture.h"

namespace {

// 2^30 bytes, for which bytesToGiB gives exactly 1.0.
constexpr quint64 GiB = 1073741824ull;

struct SummaryCase
{
    const char *label;
    QList<GpuAdapterEntry> adapters;
    QString names;
    double maxGiB;
};

class GPUModelsInfoSummary : public ::testing::TestWithParam<SummaryCase>
{
};

TEST_P(GPUModelsInfoSummary, NamesAndLargestMemory)
{
    const SummaryCase &c = GetParam();
    GPUModelsInfo sut(c.adapters);
    EXPECT_EQ(sut.modelNames(), c.names) << c.label;
    EXPECT_EQ(sut.maxDedicatedMemoryGiB(), c.maxGiB) << c.label;
}

// In the first case the second A repeats the first, so its 16 GiB is ignored and the maximum is 8.
// A lone empty description joins to "" rather than "Unknown GPU", which only an empty list gives.
// 3221225472 bytes is 3 GiB.
INSTANTIATE_TEST_SUITE_P(
    Table, GPUModelsInfoSummary,
    ::testing::Values(SummaryCase{"repeat counts for neither",
                                  {{"A", 8 * GiB}, {"A", 16 * GiB}, {"B", 2 * GiB}},
                                  "A; B",
                                  8.0},
                      SummaryCase{"case differs", {{"Gpu", 0}, {"GPU", GiB}}, "Gpu; GPU", 1.0},
                      SummaryCase{"only an empty description", {{"", 0}}, "", 0.0},
                      SummaryCase{"empty then named", {{"", 0}, {"X", 0}}, "; X", 0.0},
                      SummaryCase{"empty list", {}, "Unknown GPU", 0.0},
                      SummaryCase{"three GiB", {{"C", 3221225472ull}}, "C", 3.0},
                      SummaryCase{"largest wins",
                                  {{"S", GiB / 2}, {"L", 24 * GiB}, {"M", 4 * GiB}},
                                  "S; L; M",
                                  24.0}));

TEST(PlatformInfoHelper, BytesToGiBDividesByTwoToTheThirty)
{
    EXPECT_EQ(PlatformInfoHelper::bytesToGiB(GiB), 1.0);
    EXPECT_EQ(PlatformInfoHelper::bytesToGiB(3221225472ull), 3.0);
    EXPECT_EQ(PlatformInfoHelper::bytesToGiB(0), 0.0);
    // A quarter GiB is a power of two, so the product 0.25 compares exactly.
    EXPECT_EQ(PlatformInfoHelper::bytesToGiB(GiB / 4), 0.25);
}

class PlatformInfoFixedAdapters : public ::testing::Test
{
protected:
    // Passes nullopt after every test, so an adapter list set by one test is not left in force for
    // later ones.
    void TearDown() override { platform::setGraphicsAdaptersForTesting(std::nullopt); }
};

TEST_F(PlatformInfoFixedAdapters, SoftwareAdaptersAreSkippedAndDescriptionsBounded)
{
    const std::string longName(200, 'x');
    // Both software adapters drop out, the 64 GiB one included, so the maximum is the NVIDIA
    // adapter's 24. The 200-character name is cut to 127 units.
    platform::setGraphicsAdaptersForTesting(std::vector<platform::GraphicsAdapter>{
        {"simpledrm", 0, true},
        {"NVIDIA Corporation AD102", 24 * GiB, false},
        {longName, 0, false},
        {"Software Rasterizer", 64 * GiB, true},
    });
    const auto info = PlatformInfoHelper::gpuModelsInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->modelNames(),
              QStringLiteral("NVIDIA Corporation AD102; ") + QString(127, QLatin1Char('x')));
    EXPECT_EQ(info->maxDedicatedMemoryGiB(), 24.0);
    // gpuModelNames builds its own summary from the same fixed list, so the names agree.
    EXPECT_EQ(PlatformInfoHelper::gpuModelNames(), info->modelNames());
}

TEST_F(PlatformInfoFixedAdapters, OnlySoftwareOrNoneGivesUnknownGpu)
{
    // An empty list and a list holding only a software adapter both reach GPUModelsInfo empty.
    for (const auto &list : {std::vector<platform::GraphicsAdapter>{},
                             std::vector<platform::GraphicsAdapter>{{"vkms", 0, true}}}) {
        platform::setGraphicsAdaptersForTesting(list);
        const auto info = PlatformInfoHelper::gpuModelsInfo();
        EXPECT_EQ(info->modelNames(), QStringLiteral("Unknown GPU"));
        EXPECT_EQ(info->maxDedicatedMemoryGiB(), 0.0);
    }
}

TEST_F(PlatformInfoFixedAdapters, EveryCallAsksThePlatformAgain)
{
    platform::setGraphicsAdaptersForTesting(
        std::vector<platform::GraphicsAdapter>{{"First", 0, false}});
    const auto before = PlatformInfoHelper::gpuModelsInfo();
    platform::setGraphicsAdaptersForTesting(
        std::vector<platform::GraphicsAdapter>{{"Second", 0, false}});
    const auto after = PlatformInfoHelper::gpuModelsInfo();
    // Two calls make two summaries, and the first keeps the names it was built with.
    EXPECT_NE(before, after);
    EXPECT_EQ(before->modelNames(), QStringLiteral("First"));
    EXPECT_EQ(after->modelNames(), QStringLiteral("Second"));
}

// Returns 48 zero-filled bytes holding the text up to its first zero, at most 48 bytes of it.
std::array<char, 48> brand(const char *text)
{
    std::array<char, 48> bytes{};
    std::memcpy(bytes.data(), text, std::min<size_t>(std::strlen(text), 48));
    return bytes;
}

TEST(PlatformInfoHelper, CpuDescriptionFromArchitectureAndBrand)
{
    struct Case
    {
        const char *arch;
        std::optional<std::array<char, 48>> brand;
        QString expected;
    };
    // The architecture is compared exactly, so "X86_64" and arm64 are unknown whatever the brand.
    // Leading and trailing blanks are trimmed, and no brand gives an empty text.
    const Case cases[] = {
        {"arm64", brand("ignored"), "Unknown arm64 CPU"},
        {"X86_64", brand("Some CPU"), "Unknown X86_64 CPU"},
        {"x86_64", brand("        Intel(R) Xeon(R) CPU  "), "Intel(R) Xeon(R) CPU"},
        {"x86_64", std::nullopt, ""},
        // All 48 bytes used: byte 48 of the buffer still ends the text.
        {"x86_64", brand("0123456789012345678901234567890123456789012345678"),
         "012345678901234567890123456789012345678901234567"},
        {"x86_64", brand("Text\0after zero"), "Text"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(PlatformInfoHelper::cpuDescriptionFrom(QString::fromLatin1(c.arch), c.brand),
                  c.expected)
            << c.arch;
    }
}

TEST(PlatformInfoHelper, PowerSourceFromLineStatus)
{
    // Only 0 and 1 map to a source; 255 and any other value give 0, as a failed query does.
    const std::pair<std::optional<std::uint8_t>, int> cases[] = {
        {std::nullopt, 0}, {0, 1}, {1, 2}, {255, 0}, {2, 0},
    };
    for (const auto &[status, expected] : cases) {
        EXPECT_EQ(PlatformInfoHelper::powerSourceFromLineStatus(status), expected)
            << (status ? int(*status) : -1);
    }
}

}  // namespace
