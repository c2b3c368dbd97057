/*
 * Reads system facts directly: CPUID for the processor brand, sysinfo for memory, and the
 * power_supply tree for the power line, whose small text files are read through firstLine.
 */
#include "Foundation/Platform/SystemInfo.h"

#include <sys/sysinfo.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {
namespace {

// A missing or unreadable file gives "", which matches no expected value; getline drops the
// newline and the loop strips trailing "\r" and spaces, so "1 \n" reads as "1".
std::string firstLine(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::string line;
    if (in) {
        std::getline(in, line);
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

}  // namespace

std::optional<std::array<char, 48>> processorBrandBytes()
{
#if defined(__x86_64__) || defined(__i386__)
    // Queried with 0x80000000, it returns the highest extended leaf, and all three brand leaves
    // are present only from 0x80000004.
    const unsigned highest = __get_cpuid_max(0x80000000u, nullptr);
    if (highest < 0x80000004u) {
        return std::nullopt;
    }
    std::array<char, 48> bytes{};
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        unsigned regs[4] = {0, 0, 0, 0};
        __cpuid(0x80000002u + leaf, regs[0], regs[1], regs[2], regs[3]);
        std::memcpy(bytes.data() + leaf * 16, regs, 16);
    }
    return bytes;
#else
    return std::nullopt;
#endif
}

std::optional<std::uint64_t> totalPhysicalMemory()
{
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        return std::nullopt;
    }
    // totalram counts units of mem_unit bytes; widening before the multiply keeps, for example,
    // 1048576 units of 4096 from overflowing a 32-bit unsigned long.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::uint8_t acLineStatusFrom(const std::string &root)
{
    namespace fs = std::filesystem;
    bool mainsOnline = false;
    bool battery = false;
    std::error_code error;
    // An unreadable root sets error, so the loop never runs and the result is 255.
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        // A device's own supply (a wireless mouse's battery, a charging phone) says nothing
        // about what powers the system.
        if (firstLine(it->path() / "scope") == "Device") {
            continue;
        }
        const std::string type = firstLine(it->path() / "type");
        if (type == "Battery") {
            battery = true;
        } else if (type == "Mains" || type == "USB") {
            mainsOnline = mainsOnline || firstLine(it->path() / "online") == "1";
        }
    }
    if (mainsOnline) {
        return 1;
    }
    return battery ? 0 : 255;
}

std::uint8_t acLineStatus()
{
    return acLineStatusFrom("/sys/class/power_supply");
}

}  // namespace platform
