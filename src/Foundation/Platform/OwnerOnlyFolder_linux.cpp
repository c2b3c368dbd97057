#include "Foundation/Platform/OwnerOnlyFolder.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {

namespace {

bool isFolder(const std::string &path)
{
    struct stat status
    {
    };
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool makeOwnerOnlyFolders(const std::string &path)
{
    if (path.empty()) {
        return false;
    }
    // From the top down, so each folder made here is owner-only before anything goes into it.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (!prefix.empty() && prefix.back() != '/' && !isFolder(prefix)) {
            if (::mkdir(prefix.c_str(), 0700) == 0) {
                // The umask only takes bits away; this puts back what it took from the owner.
                ::chmod(prefix.c_str(), 0700);
            } else if (errno != EEXIST || !isFolder(prefix)) {
                return false;
            }
        }
        if (end == std::string::npos) {
            break;
        }
    }
    return isFolder(path);
}

}  // namespace platform
