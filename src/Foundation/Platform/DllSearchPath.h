#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The loader's search path for extra runtime libraries, kept by this process. Linux has no
// call that adds folders to the dynamic loader's path at run time, so the folders are
// recorded for whoever loads such libraries (and for tests). Process-wide and thread-safe.

// Restricts the default directories to the given flags; always succeeds.
bool setDefaultDllDirectories(std::uint32_t flags);
// 0 until setDefaultDllDirectories was called.
std::uint32_t defaultDllDirectoryFlags();

// Adds an absolute folder; false (nothing recorded) when it is not an existing folder.
bool addDllDirectory(const std::string &folder);
// The folders added so far, in order.
std::vector<std::string> dllDirectories();

// Test seam: forgets the folders and the flags.
void resetDllSearchPathForTesting();

}  // namespace platform
