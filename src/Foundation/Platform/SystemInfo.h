#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The 48 bytes of the processor's brand string (extended leaves 0x80000002..0x80000004, each
// EAX, EBX, ECX, EDX), or nullopt when the processor does not offer those leaves or is not x86.
std::optional<std::array<char, 48>> processorBrandBytes();

// Total physical memory in bytes (sysinfo), or nullopt when the query fails.
std::optional<std::uint64_t> totalPhysicalMemory();

// The power line state in the form Windows reports it: 0 offline (on battery), 1 online
// (mains), 255 unknown. Read from /sys/class/power_supply, or from `root` laid out like it:
// a mains supply online gives 1; batteries with no mains online give 0; anything else 255.
// Supplies whose scope is Device (a peripheral's battery) are not the system's and count for
// neither.
std::uint8_t acLineStatus();
std::uint8_t acLineStatusFrom(const std::string &root);

}  // namespace platform
