/*
 * Lists display devices by scanning a DRM class folder for cardN entries, sorting them by number
 * and then moving the one whose PCI device reports boot_vga 1 to the front. Each card's device
 * folder supplies the driver link, the hex vendor and device ids and the VRAM size. Cards without
 * usable ids, or with a known software driver, are flagged software, and real PCI devices are
 * named from a pci.ids file. graphicsAdapters() scans the system folder unless a test list,
 * guarded by the seam mutex, replaces the result.
 */
#include "Foundation/Platform/GraphicsAdapters.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

namespace platform {
namespace {

constexpr const char *kDrmRoot = "/sys/class/drm";
// Tried in order; when neither exists the first is still passed on, and pciDeviceName then falls
// back to its built-in vendor names.
constexpr const char *kPciIdsPaths[] = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};

std::mutex &seamMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<std::vector<GraphicsAdapter>> &seamAdapters()
{
    static std::optional<std::vector<GraphicsAdapter>> adapters;
    return adapters;
}

// Trailing CR and spaces are trimmed, so a sysfs value such as "0x10de" followed by a newline
// reads as "0x10de"; an unopenable or empty file gives nullopt.
std::optional<std::string> readFirstLine(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

// The whole first line must parse in the given base, or the result is nullopt. With base 16,
// std::stoull accepts the "0x" prefix sysfs writes, so "0x8086" reads as 0x8086.
std::optional<std::uint64_t> readNumber(const std::filesystem::path &path, int base)
{
    const auto text = readFirstLine(path);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    try {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(*text, &used, base);
        if (used != text->size()) {
            return std::nullopt;
        }
        return value;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// "card0", "card12": not the connectors ("card0-HDMI-A-1") nor render nodes.
std::optional<unsigned> cardIndex(const std::string &name)
{
    // Any non-digit after "card", such as the '-' in "card0-HDMI-A-1", refuses the name; the index
    // > 100000 check stops the multiply before it can overflow.
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) {
        return std::nullopt;
    }
    unsigned index = 0;
    for (std::size_t i = 4; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || index > 100000) {
            return std::nullopt;
        }
        index = index * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return index;
}

bool isSoftwareDriver(const std::string &driver)
{
    static const char *const kSoftware[] = {"vgem",  "vkms",   "simpledrm",   "simplefb",
                                            "efifb", "vesafb", "bochs-drm-sw"};
    return std::any_of(std::begin(kSoftware), std::end(kSoftware),
                       [&](const char *name) { return driver == name; });
}

const char *builtInVendorName(std::uint16_t vendor)
{
    switch (vendor) {
        case 0x8086:
            return "Intel Corporation";
        case 0x10de:
            return "NVIDIA Corporation";
        case 0x1002:
            return "Advanced Micro Devices, Inc. [AMD/ATI]";
        case 0x1022:
            return "Advanced Micro Devices, Inc. [AMD]";
        default:
            return nullptr;
    }
}

// Exactly four hex digits of either case starting at `at`; false when the line is shorter or any
// of them is not hex, leaving `value` untouched.
bool parseHex4(const std::string &line, std::size_t at, std::uint16_t &value)
{
    if (line.size() < at + 4) {
        return false;
    }
    unsigned result = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = line[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        result = result * 16 + digit;
    }
    value = static_cast<std::uint16_t>(result);
    return true;
}

// The text after the id and its two blanks.
std::string nameAfterId(const std::string &line, std::size_t idStart)
{
    // idStart + 4 skips the four hex digits, then any run of blanks or tabs, so the result starts
    // at the name's first character.
    std::size_t start = idStart + 4;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) {
        ++start;
    }
    return line.substr(start);
}

std::string hex4(std::uint16_t value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04x", value);
    return buffer;
}

}  // namespace

// Vendor lines start in column 0 and device lines with one tab; lines with two tabs are subsystems
// and never match. After the vendor's block is entered, the next vendor line ends the search, so a
// device id listed under another vendor is not taken. An unreadable file leaves both names empty,
// and the fallbacks below apply.
std::string pciDeviceName(const std::string &pciIdsPath, std::uint16_t vendor, std::uint16_t device)
{
    std::string vendorName;
    std::string deviceName;
    std::ifstream in(pciIdsPath);
    bool inVendor = false;
    std::string line;
    while (in && std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::uint16_t id = 0;
        if (line[0] != '\t') {
            // The device classes section ends the vendor list.
            if (line[0] == 'C' && line.size() > 1 && line[1] == ' ') {
                break;
            }
            inVendor = parseHex4(line, 0, id) && id == vendor;
            if (inVendor) {
                vendorName = nameAfterId(line, 0);
            } else if (!vendorName.empty()) {
                break;  // the vendor's block is over
            }
        } else if (inVendor && line.size() > 1 && line[1] != '\t' && parseHex4(line, 1, id) &&
                   id == device) {
            deviceName = nameAfterId(line, 1);
            break;
        }
    }
    if (vendorName.empty()) {
        const char *builtIn = builtInVendorName(vendor);
        vendorName = builtIn ? builtIn : "Vendor " + hex4(vendor);
    }
    if (deviceName.empty()) {
        deviceName = "Device " + hex4(device);
    }
    return vendorName + " " + deviceName;
}

std::vector<GraphicsAdapter> graphicsAdaptersFrom(const std::string &drmRoot,
                                                  const std::string &pciIdsPath)
{
    namespace fs = std::filesystem;
    // Index and path pairs, so std::sort places card2 before card10 by number rather than by name.
    std::vector<std::pair<unsigned, fs::path>> cards;
    std::error_code error;
    // Any iteration error, including a missing root, just ends the loop and gives fewer or no
    // adapters.
    for (fs::directory_iterator it(drmRoot, error), end; !error && it != end; it.increment(error)) {
        const auto index = cardIndex(it->path().filename().string());
        if (index) {
            cards.emplace_back(*index, it->path());
        }
    }
    std::sort(cards.begin(), cards.end());
    // The adapter that drives the primary display leads, as the first in Windows' enumeration
    // does: callers take the first one for the machine's graphics.
    const auto primary =
        std::find_if(cards.begin(), cards.end(), [](const std::pair<unsigned, fs::path> &card) {
            return readNumber(card.second / "device" / "boot_vga", 10) == 1u;
        });
    // Rotating the range from begin up to and including primary brings it to the front and keeps
    // the rest in order: cards 0,1,2,3 with card2 marked become 2,0,1,3. With no card marked,
    // primary is end and nothing moves.
    std::rotate(cards.begin(), primary, primary == cards.end() ? primary : primary + 1);

    std::vector<GraphicsAdapter> adapters;
    for (const auto &[index, card] : cards) {
        const fs::path device = card / "device";
        std::error_code linkError;
        const fs::path driverLink = fs::read_symlink(device / "driver", linkError);
        const std::string driver = linkError ? std::string() : driverLink.filename().string();
        const auto vendor = readNumber(device / "vendor", 16);
        const auto deviceId = readNumber(device / "device", 16);

        GraphicsAdapter adapter;
        // Ids that are missing, unparsable or wider than 16 bits mean no PCI device. The adapter
        // is then software, described by its driver name, or by the card folder's name such as
        // "card3" when there is no driver link.
        if (!vendor || !deviceId || *vendor > 0xffff || *deviceId > 0xffff) {
            adapter.software = true;
            adapter.description = driver.empty() ? card.filename().string() : driver;
        } else {
            adapter.software = isSoftwareDriver(driver);
            adapter.description = pciDeviceName(pciIdsPath, static_cast<std::uint16_t>(*vendor),
                                                static_cast<std::uint16_t>(*deviceId));
        }
        // Without a mem_info_vram_total file the memory reads 0.
        adapter.dedicatedVideoMemory = readNumber(device / "mem_info_vram_total", 10).value_or(0);
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

std::vector<GraphicsAdapter> graphicsAdapters()
{
    {
        // The lock is dropped before the real scan, so the sysfs walk does not hold the seam
        // mutex; the test list goes out as a copy.
        std::lock_guard<std::mutex> lock(seamMutex());
        if (seamAdapters()) {
            return *seamAdapters();
        }
    }
    std::string pciIds = kPciIdsPaths[0];
    for (const char *candidate : kPciIdsPaths) {
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) {
            pciIds = candidate;
            break;
        }
    }
    return graphicsAdaptersFrom(kDrmRoot, pciIds);
}

void setGraphicsAdaptersForTesting(std::optional<std::vector<GraphicsAdapter>> adapters)
{
    std::lock_guard<std::mutex> lock(seamMutex());
    seamAdapters() = std::move(adapters);
}

}  // namespace platform
