/*
 * Checks the version rules by table and by single cases: each compatibility row is run in both
 * directions, so a rule that held one way only would fail, and the remaining tests pin the default
 * value, the text form, the stable test and the byte layout that the control block header relies
 * on.
 */
#include "Component/Service/MLService/CorvaneIPC/AbiVersion.h"

#include <cstring>

#include <gtest/gtest.h>

using corvane::AbiVersion;

namespace {

// One row of the table; the order of one and other does not matter because the test swaps them.
struct CompatCase
{
    AbiVersion one;
    AbiVersion other;
    bool compatible;
};

// Lets gtest name a failing row by its two versions instead of printing raw bytes.
void PrintTo(const CompatCase &c, std::ostream *os)
{
    *os << c.one.toString().toStdString() << " vs " << c.other.toString().toStdString();
}

class AbiVersionCompatibility : public ::testing::TestWithParam<CompatCase>
{
};

TEST_P(AbiVersionCompatibility, GivesTheSameAnswerBothWays)
{
    const CompatCase &c = GetParam();
    EXPECT_EQ(c.one.isCompatibleWith(c.other), c.compatible)
        << c.one.toString().toStdString() << " vs " << c.other.toString().toStdString();
    EXPECT_EQ(c.other.isCompatibleWith(c.one), c.compatible)
        << c.other.toString().toStdString() << " vs " << c.one.toString().toStdString();
}

// Rows give three words, so reserved stays 0. Trace of the last-but-one row: minor 65535 is odd,
// minor 0 is even, and 65535 > 0, so compatible; in the last row a major of 0 against 1 fails on
// majors before parity is looked at.
INSTANTIATE_TEST_SUITE_P(
    Table, AbiVersionCompatibility,
    ::testing::Values(CompatCase{{1, 0, 0}, {1, 0, 7}, true},   // equal even minors
                      CompatCase{{1, 1, 4}, {1, 1, 4}, true},   // equal odd minors and revisions
                      CompatCase{{1, 1, 4}, {1, 1, 5}, false},  // equal odd minors, revisions differ
                      CompatCase{{1, 1, 0}, {1, 3, 0}, false},  // two different odd minors
                      CompatCase{{1, 2, 0}, {1, 4, 9}, true},   // two different even minors
                      CompatCase{{1, 3, 0}, {1, 2, 0}, true},   // odd above even
                      CompatCase{{1, 1, 0}, {1, 2, 0}, false},  // odd below even
                      CompatCase{{2, 0, 0}, {1, 0, 0}, false},  // majors differ
                      CompatCase{{1, 5, 0}, {1, 0, 0}, true},
                      CompatCase{{1, 0, 0}, {1, 0, 0}, true},
                      CompatCase{{1, 7, 2}, {1, 7, 3}, false},
                      CompatCase{{1, 65535, 9}, {1, 0, 0}, true},
                      CompatCase{{0, 0, 0}, {1, 0, 0}, false}));

TEST(AbiVersion, DefaultIsZeroWithReservedWordZero)
{
    const AbiVersion v;
    EXPECT_EQ(v.toString(), QStringLiteral("0.0.0"));
    EXPECT_EQ(v.reserved, 0);
}

TEST(AbiVersion, ToStringWritesDecimalWithoutPadding)
{
    EXPECT_EQ(corvane::kCorvaneAbiVersion.toString(), QStringLiteral("1.0.0"));
    EXPECT_EQ((AbiVersion{65535, 65535, 65535}).toString(), QStringLiteral("65535.65535.65535"));
}

TEST(AbiVersion, StableWhenMinorIsEven)
{
    EXPECT_TRUE((AbiVersion{1, 0, 0}).isStable());
    EXPECT_TRUE((AbiVersion{1, 2, 0}).isStable());
    EXPECT_FALSE((AbiVersion{1, 1, 0}).isStable());
    EXPECT_FALSE((AbiVersion{1, 65535, 0}).isStable());
}

TEST(AbiVersion, LayoutMatchesTheControlBlockHeaderWords)
{
    const AbiVersion v{0x0102, 0x0304, 0x0506};
    unsigned char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    // Each 16-bit word appears low byte first, and the default reserved word adds two zero bytes,
    // so the struct matches the header's little-endian layout on this platform.
    const unsigned char expected[] = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof expected));
}

}  // namespace
