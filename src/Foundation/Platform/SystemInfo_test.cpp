/*
 * Checks the platform probes against the running machine and against a made-up power-supply tree.
 * On x86-64 the processor brand bytes must be non-empty printable text, and elsewhere they must be
 * absent. Total memory must equal sysinfo's totalram times mem_unit. acLineStatusFrom reads
 * temporary directories of supplies, each with a type file and optional online and scope files,
 * and must give each case's expected value, with 255 when nothing decides.
 */
#include "Foundation/Platform/SystemInfo.h"

#include <sys/sysinfo.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(SystemInfo, BrandBytesAreTheProcessorsBrandString)
{
    const auto bytes = platform::processorBrandBytes();
#if defined(__x86_64__)
    ASSERT_TRUE(bytes.has_value()) << "every x86-64 processor in use has the brand leaves";
    // The brand string is printable text, zero-padded.
    const std::string text(bytes->data(), strnlen(bytes->data(), bytes->size()));
    EXPECT_FALSE(text.empty());
    for (char c : text) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
    }
#else
    EXPECT_FALSE(bytes.has_value());
#endif
}

TEST(SystemInfo, TotalMemoryMatchesSysinfo)
{
    struct sysinfo info;
    ASSERT_EQ(sysinfo(&info), 0);
    const auto total = platform::totalPhysicalMemory();
    ASSERT_TRUE(total.has_value());
    // The cast to 64 bits comes before the multiply, so the product cannot overflow where unsigned
    // long has 32 bits.
    EXPECT_EQ(*total, std::uint64_t(info.totalram) * info.mem_unit);
}

TEST(SystemInfo, PowerSupplyStatesMapToTheLineStatus)
{
    struct Supply
    {
        const char *name;
        const char *type;
        const char *online;           // null: no "online" file
        const char *scope = nullptr;  // null: no "scope" file
    };
    struct Case
    {
        const char *label;
        std::vector<Supply> supplies;
        std::uint8_t expected;
    };
    // Device-scoped supplies do not count. So "a device's supply online beside the system's
    // battery" leaves only BAT0, giving 0, while "mains offline, no battery" has no battery to
    // fall back on and gives 255.
    const Case cases[] = {
        {"nothing", {}, 255},
        {"mains online", {{"AC", "Mains", "1"}, {"BAT0", "Battery", nullptr}}, 1},
        {"mains offline with battery", {{"AC", "Mains", "0"}, {"BAT0", "Battery", nullptr}}, 0},
        {"only a battery", {{"BAT0", "Battery", nullptr}}, 0},
        {"mains offline, no battery", {{"AC", "Mains", "0"}}, 255},
        {"usb supply online", {{"usb", "USB", "1"}, {"BAT1", "Battery", nullptr}}, 1},
        {"unrelated device", {{"hid", "Wireless", "1"}}, 255},
        {"only a wireless mouse's battery",
         {{"hidpp_battery_0", "Battery", nullptr, "Device"}},
         255},
        {"a device's battery beside mains offline",
         {{"AC", "Mains", "0"}, {"hidpp_battery_0", "Battery", nullptr, "Device"}},
         255},
        {"a device's supply online beside the system's battery",
         {{"BAT0", "Battery", nullptr, "System"}, {"ucsi", "USB", "1", "Device"}},
         0},
        {"system-scoped battery", {{"BAT0", "Battery", nullptr, "System"}}, 0},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh directory, removed at the end of its iteration, so one case's
        // supplies never reach the next.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const fs::path root(dir.path().toStdString());
        for (const Supply &s : c.supplies) {
            fs::create_directories(root / s.name);
            // The temporary stream closes at the end of the statement, so each file is complete
            // before it is read.
            std::ofstream(root / s.name / "type") << s.type << "\n";
            if (s.online) {
                std::ofstream(root / s.name / "online") << s.online << "\n";
            }
            if (s.scope) {
                std::ofstream(root / s.name / "scope") << s.scope << "\n";
            }
        }
        EXPECT_EQ(platform::acLineStatusFrom(root.string()), c.expected) << c.label;
    }
    // A root that does not exist reads as unknown.
    EXPECT_EQ(platform::acLineStatusFrom("/nonexistent-power-root"), 255);
}

}  // namespace
