#pragma once

#include <string>

namespace platform {

// Creates `path` with every missing folder above it, each readable, writable and searchable by
// its owner alone (0700) whatever the process's umask. Folders that exist already keep their
// mode. True when `path` is a folder afterwards; false when a step failed (a component is not
// a folder, no permission, ...), leaving the folders made so far.
bool makeOwnerOnlyFolders(const std::string &path);

}  // namespace platform
