#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One display device as the kernel exposes it.
struct GraphicsAdapter
{
    std::string description;                 // "<vendor> <device>" from the PCI id database
    std::uint64_t dedicatedVideoMemory = 0;  // bytes; 0 where the driver does not report it
    bool software = false;                   // no PCI device behind it, or a software-only driver
};

// The machine's display devices in enumeration order: the one driving the primary display
// (its PCI device's boot_vga is 1) first, then card0, card1, ...; software ones included and
// flagged. Missing or unreadable sysfs entries give fewer adapters, never an
// error. While a test list is set, returns that list instead.
std::vector<GraphicsAdapter> graphicsAdapters();

// The same enumeration over any folder laid out like /sys/class/drm, naming devices from the
// given pci.ids file (a built-in table for the common vendors when it cannot be read).
std::vector<GraphicsAdapter> graphicsAdaptersFrom(const std::string &drmRoot,
                                                  const std::string &pciIdsPath);

// "<vendor> <device>" for a PCI id pair; an unknown device reads "<vendor> Device 1234", an
// unknown vendor "Vendor 10ab Device 1234".
std::string pciDeviceName(const std::string &pciIdsPath, std::uint16_t vendor,
                          std::uint16_t device);

// Test seam: a fixed list that graphicsAdapters() returns until it is cleared with nullopt.
void setGraphicsAdaptersForTesting(std::optional<std::vector<GraphicsAdapter>> adapters);

}  // namespace platform
