#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Creates `path` with every missing folder above it, each readable, writable and searchable by
// its owner alone (0700) whatever the process's umask. Folders that exist already keep their
// mode. True when `path` is a folder afterwards; false when a step failed (a component is not
// a folder, no permission, ...), leaving the folders made so far. Uses neither the heap nor
// locks, so a crash handler may call it; a path of PATH_MAX bytes or more fails.
bool makeOwnerOnlyFolders(const char *path);
inline bool makeOwnerOnlyFolders(const std::string &path)
{
    return makeOwnerOnlyFolders(path.c_str());
}

// The folders on `path` that do not exist yet, from `path` itself upwards; empty when something
// is at `path`. For a caller that lets another function make them and then restricts them.
std::vector<std::string> missingFolders(const std::string &path);

// Makes each of `folders` readable, writable and searchable by its owner alone. What is not a
// folder of this user's (a link, a file, someone else's folder, nothing) is left as it is.
void restrictToOwner(const std::vector<std::string> &folders);

// While it exists, the process's umask also withholds every permission from group and others,
// so folders and files made meanwhile (by any thread) are never open to them; the previous
// umask comes back at the end. For the short stretch of start-up that makes private folders
// through a function that uses the default permissions.
class OwnerOnlyUmask
{
public:
    OwnerOnlyUmask();
    ~OwnerOnlyUmask();
    OwnerOnlyUmask(const OwnerOnlyUmask &) = delete;
    OwnerOnlyUmask &operator=(const OwnerOnlyUmask &) = delete;

private:
    mode_t m_previous;
};

}  // namespace platform
