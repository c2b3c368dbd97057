/*
 * Tests the DRM adapter scan against a temporary folder laid out like /sys/class/drm. Its small
 * pci.ids file has a comment, three vendors, a subsystem line and a device class section. The
 * fixture's card() helper writes a card's device files and links its driver to a folder of that
 * name, leaving out any attribute passed as null. Further tests cover name fallbacks, the system
 * pci.ids when it is installed, and the test list that stands in for the machine's adapters.
 */
#include "Foundation/Platform/GraphicsAdapters.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Parent folders come first; the temporary ofstream writes the text and closes at the end of the
// statement.
void write(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A DRM class folder with devices in the layout the kernel uses.
class DrmAdapters : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = fs::path(dir.path().toStdString());
        drm = root / "drm";
        pciIds = (root / "pci.ids").string();
        // The subsystem line under the NVIDIA device and the entries from "C 03" on must never be
        // taken for device names.
        write(pciIds,
              "# comment\n"
              "10de  NVIDIA Corporation\n"
              "\t2684  AD102 [GeForce RTX 4090]\n"
              "\t\t10de 167c  subsystem line that must not match\n"
              "8086  Intel Corporation\n"
              "\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]\n"
              "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
              "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n"
              "C 03  Display controller\n"
              "\t00  VGA compatible controller\n");
    }

    // Values get the trailing newline the kernel writes, so the reader's trimming is exercised.
    void card(const std::string &name, const char *vendor, const char *device, const char *driver,
              const char *vram = nullptr, const char *bootVga = nullptr)
    {
        const fs::path dev = drm / name / "device";
        fs::create_directories(dev);
        if (vendor) {
            write(dev / "vendor", std::string(vendor) + "\n");
        }
        if (device) {
            write(dev / "device", std::string(device) + "\n");
        }
        if (driver) {
            fs::create_directories(root / "drivers" / driver);
            // The link points at a real folder named after the driver, because the scan reads only
            // the link target's last component.
            fs::create_symlink(root / "drivers" / driver, dev / "driver");
        }
        if (vram) {
            write(dev / "mem_info_vram_total", std::string(vram) + "\n");
        }
        if (bootVga) {
            write(dev / "boot_vga", std::string(bootVga) + "\n");
        }
    }

    QTemporaryDir dir;
    fs::path root;
    fs::path drm;
    std::string pciIds;
};

TEST_F(DrmAdapters, CardsAreListedInNumericOrderWithNamesMemoryAndSoftwareFlag)
{
    // Created out of order, with card10 after card2, so a sort by name would fail. card3 has no
    // ids and card4 a software driver, so both are flagged; numeric order 0,2,3,4,10 puts them at
    // positions 2 and 3.
    card("card10", "0x1002", "0x744c", "amdgpu", "25753026560");
    card("card2", "0x8086", "0x9a49", "i915");
    card("card0", "0x10de", "0x2684", "nvidia");
    card("card3", nullptr, nullptr, "simpledrm");
    card("card4", "0x1234", "0x1111", "vkms");
    // Connectors and render nodes are not adapters.
    card("card0-HDMI-A-1", "0x8086", "0x9a49", "i915");
    card("renderD128", "0x8086", "0x9a49", "i915");

    const auto adapters = platform::graphicsAdaptersFrom(drm.string(), pciIds);
    ASSERT_EQ(adapters.size(), 5u);
    EXPECT_EQ(adapters[0].description, "NVIDIA Corporation AD102 [GeForce RTX 4090]");
    EXPECT_FALSE(adapters[0].software);
    // This card has no mem_info_vram_total, so its memory reads 0.
    EXPECT_EQ(adapters[0].dedicatedVideoMemory, 0u);
    EXPECT_EQ(adapters[1].description, "Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics]");
    EXPECT_FALSE(adapters[1].software);
    EXPECT_TRUE(adapters[2].software);
    EXPECT_TRUE(adapters[3].software);
    EXPECT_EQ(adapters[4].description,
              "Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 [Radeon RX 7900 XT/7900 XTX]");
    EXPECT_EQ(adapters[4].dedicatedVideoMemory, 25753026560u);
    EXPECT_FALSE(adapters[4].software);
}

TEST_F(DrmAdapters, TheAdapterDrivingThePrimaryDisplayComesFirstThenCardOrder)
{
    struct Card
    {
        const char *name;
        const char *bootVga;  // null: no such file, as for devices that are not VGA class
    };
    struct Case
    {
        const char *label;
        std::vector<Card> cards;
        std::vector<std::string> expectedOrder;
    };
    // The middle case shows that unmarked cards keep numeric order around the moved one. The last
    // two show that without a boot_vga of 1 the order is plain numeric.
    const Case cases[] = {
        {"hybrid laptop: the integrated adapter on card1 drives the display",
         {{"card0", "0"}, {"card1", "1"}},
         {"card1", "card0"}},
        {"the primary one in the middle, the others keep their order",
         {{"card0", "0"}, {"card1", nullptr}, {"card2", "1"}, {"card3", "0"}},
         {"card2", "card0", "card1", "card3"}},
        {"no mark", {{"card1", nullptr}, {"card0", nullptr}}, {"card0", "card1"}},
        {"no adapter marked", {{"card0", "0"}, {"card1", "0"}}, {"card0", "card1"}},
    };
    // Each card a device of its own, so its place shows in the list.
    struct Device
    {
        const char *vendor;
        const char *device;
        std::string description;
    };
    // card3's id 0001 is not in the test pci.ids, so its name takes the "Device 0001" fallback.
    const std::map<std::string, Device> devices = {
        {"card0", {"0x10de", "0x2684", "NVIDIA Corporation AD102 [GeForce RTX 4090]"}},
        {"card1", {"0x8086", "0x9a49", "Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics]"}},
        {"card2",
         {"0x1002", "0x744c",
          "Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 [Radeon RX "
          "7900 XT/7900 XTX]"}},
        {"card3", {"0x10de", "0x0001", "NVIDIA Corporation Device 0001"}},
    };
    for (const Case &c : cases) {
        // Each case starts from an empty folder, so cards from the previous case do not remain.
        fs::remove_all(drm);
        for (const Card &each : c.cards) {
            const Device &device = devices.at(each.name);
            // No driver link here; the description comes from the ids alone.
            card(each.name, device.vendor, device.device, nullptr, nullptr, each.bootVga);
        }
        std::vector<std::string> expected;
        for (const std::string &name : c.expectedOrder) {
            expected.push_back(devices.at(name).description);
        }
        std::vector<std::string> listed;
        for (const auto &adapter : platform::graphicsAdaptersFrom(drm.string(), pciIds)) {
            listed.push_back(adapter.description);
        }
        EXPECT_EQ(listed, expected) << c.label;
    }
}

TEST_F(DrmAdapters, MissingFolderGivesNoAdapters)
{
    // A missing root ends the directory iteration with an error, which gives an empty list rather
    // than a failure.
    EXPECT_TRUE(platform::graphicsAdaptersFrom((root / "absent").string(), pciIds).empty());
}

TEST_F(DrmAdapters, UnknownIdsAndMissingDatabaseStillGiveVendorNames)
{
    struct Case
    {
        std::string ids;
        std::uint16_t vendor;
        std::uint16_t device;
        std::string expected;
    };
    // The last two read a file that does not exist, so the vendor names come from the built-in
    // table.
    const Case cases[] = {
        {pciIds, 0x8086, 0xbeef, "Intel Corporation Device beef"},
        {pciIds, 0x10ab, 0x0001, "Vendor 10ab Device 0001"},
        // A device id under another vendor is not taken for this one.
        {pciIds, 0x1002, 0x2684, "Advanced Micro Devices, Inc. [AMD/ATI] Device 2684"},
        {(root / "no-such-file").string(), 0x10de, 0x2684, "NVIDIA Corporation Device 2684"},
        {(root / "no-such-file").string(), 0x8086, 0x9a49, "Intel Corporation Device 9a49"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform::pciDeviceName(c.ids, c.vendor, c.device), c.expected) << c.ids;
    }
}

TEST(GraphicsAdapters, SystemDatabaseNamesRealDevices)
{
    const std::string ids = "/usr/share/misc/pci.ids";
    if (!fs::exists(ids)) {
        GTEST_SKIP() << "pci.ids is not installed";
    }
    EXPECT_EQ(platform::pciDeviceName(ids, 0x8086, 0x9a49),
              "Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics]");
    // Only the vendor prefix is checked for device ffff, so the check holds whether or not the
    // database names that device.
    EXPECT_EQ(platform::pciDeviceName(ids, 0x10de, 0xffff).rfind("NVIDIA Corporation", 0), 0u);
}

TEST(GraphicsAdapters, TestListReplacesTheMachineUntilCleared)
{
    // The machine's list is read first, so it can be checked that clearing the seam brings back a
    // scan with the same count.
    const auto machine = platform::graphicsAdapters();
    platform::setGraphicsAdaptersForTesting(
        std::vector<platform::GraphicsAdapter>{{"Fixed Adapter", 42, false}});
    const auto fixed = platform::graphicsAdapters();
    // Cleared before the assertions, because a failing ASSERT returns early and would leave the
    // list set for later tests.
    platform::setGraphicsAdaptersForTesting(std::nullopt);
    ASSERT_EQ(fixed.size(), 1u);
    EXPECT_EQ(fixed[0].description, "Fixed Adapter");
    EXPECT_EQ(fixed[0].dedicatedVideoMemory, 42u);
    EXPECT_EQ(platform::graphicsAdapters().size(), machine.size());
}

}  // namespace
