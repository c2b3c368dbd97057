/*
 * Table tests of the name rules: a parameterised suite for posixShmName, then direct checks of the
 * errno choice, of the escaping and of NamedEvent::osName, which builds on both.
 */
#include "Foundation/Platform/ShmName.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "Foundation/Platform/NamedEvent.h"

namespace {

// One row of the table: the name passed in and the exact result expected, where an empty expected
// string means the name is refused.
struct NameCase
{
    std::string input;
    std::string expected;
};

class PosixShmName : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(PosixShmName, AcceptsOnlyOneLegalName)
{
    EXPECT_EQ(platform::posixShmName(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PosixShmName,
    ::testing::Values(NameCase{"ZUV_Corvane_Ctrl_abc", "/ZUV_Corvane_Ctrl_abc"},
                      NameCase{"ZUV_Corvane_Ctrl_\xC3\xA9\xE6\x97\xA5",
                               "/ZUV_Corvane_Ctrl_\xC3\xA9\xE6\x97\xA5"},
                      NameCase{"", ""}, NameCase{"..", ""}, NameCase{".", ""},
                      NameCase{"ZUV_../x", ""}, NameCase{"a/b", ""}, NameCase{"/abs", ""},
                      NameCase{std::string("a\0b", 3), ""},
                      NameCase{std::string(255, 'x'), "/" + std::string(255, 'x')},
                      NameCase{std::string(256, 'x'), ""}));

TEST(PosixShmNameError, TellsATooLongNameFromAnIllegalOne)
{
    EXPECT_EQ(platform::posixShmNameError("ok"), 0);
    EXPECT_EQ(platform::posixShmNameError("a/b"), EINVAL);
    EXPECT_EQ(platform::posixShmNameError(""), EINVAL);
    EXPECT_EQ(platform::posixShmNameError(std::string(256, 'x')), ENAMETOOLONG);
}

TEST(EscapeObjectName, KeepsDistinctNamesDistinctAndLegal)
{
    EXPECT_EQ(platform::escapeObjectName("Global\\ZUV_Dravik_ReqReady_1"),
              "Global%5CZUV_Dravik_ReqReady_1");
    // The "%" that begins a literal "%5C" is escaped too, so this input cannot collide with an
    // escaped backslash, which the next check confirms.
    EXPECT_EQ(platform::escapeObjectName("a%5Cb"), "a%255Cb");
    EXPECT_NE(platform::escapeObjectName("a\\b"), platform::escapeObjectName("a%5Cb"));
    EXPECT_EQ(platform::NamedEvent::osName("Global\\ZUV_Dravik_RespReady_s"),
              "/Global%5CZUV_Dravik_RespReady_s");
    // A "/" survives the escaping, so the whole name is refused and osName gives the empty string.
    EXPECT_EQ(platform::NamedEvent::osName("Global\\ZUV_Dravik_RespReady_../x"), "");
}

}  // namespace
