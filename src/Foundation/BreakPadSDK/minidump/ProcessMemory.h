#pragma once

#include <cstddef>
#include <cstdint>

namespace minidump {

// Reads this process's memory through the kernel, so an unmapped or protected address gives a
// short count instead of a fault. Uses no heap. Returns the bytes read from the start.
std::size_t readOwnMemory(std::uint64_t address, void *out, std::size_t size);

}  // namespace minidump
