/*
 * Tests the process-wide folder record: a folder is kept only when it exists, is absolute and is a
 * directory, in the order added, and the default-directory flags read 0 until set. SetUp and
 * TearDown both reset the shared state, so no test sees another's folders or flags.
 */
#include "Foundation/Platform/DllSearchPath.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class DllSearchPath : public ::testing::Test
{
protected:
    void SetUp() override { platform::resetDllSearchPathForTesting(); }
    void TearDown() override { platform::resetDllSearchPathForTesting(); }
};

TEST_F(DllSearchPath, ExistingFoldersAreRecordedInOrderOthersRefused)
{
    QTemporaryDir a;
    QTemporaryDir b;
    ASSERT_TRUE(a.isValid() && b.isValid());
    const std::string first = a.path().toStdString();
    const std::string second = b.path().toStdString();

    EXPECT_TRUE(platform::addDllDirectory(first));
    // A missing subfolder, an empty string and a relative path are each refused and add nothing,
    // so only the two real folders remain below.
    EXPECT_FALSE(platform::addDllDirectory(first + "/missing"));
    EXPECT_FALSE(platform::addDllDirectory(""));
    EXPECT_FALSE(platform::addDllDirectory("relative/folder"));
    EXPECT_TRUE(platform::addDllDirectory(second));
    EXPECT_EQ(platform::dllDirectories(), (std::vector<std::string>{first, second}));
}

TEST_F(DllSearchPath, AFileIsNotAFolder)
{
    QTemporaryDir a;
    ASSERT_TRUE(a.isValid());
    const std::string file = a.path().toStdString() + "/lib.so";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_FALSE(platform::addDllDirectory(file));
    EXPECT_TRUE(platform::dllDirectories().empty());
}

TEST_F(DllSearchPath, DefaultDirectoriesAlwaysSucceedAndAreKept)
{
    EXPECT_EQ(platform::defaultDllDirectoryFlags(), 0u);
    EXPECT_TRUE(platform::setDefaultDllDirectories(0x1400));
    EXPECT_EQ(platform::defaultDllDirectoryFlags(), 0x1400u);
}

}  // namespace
