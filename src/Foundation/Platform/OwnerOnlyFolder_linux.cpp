#include "Foundation/Platform/OwnerOnlyFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "Foundation/Platform/EintrRetry.h"
#include "Foundation/Platform/ScopedFd.h"

namespace platform {

namespace {

bool isFolder(const char *path)
{
    struct stat status
    {
    };
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool makeOwnerOnlyFolders(const char *path)
{
    char prefix[PATH_MAX];
    const std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof(prefix)) {
        return false;
    }
    std::memcpy(prefix, path, length + 1);
    // From the top down, so each folder made here is owner-only before anything goes into it.
    for (std::size_t end = 1; end <= length; ++end) {
        if (end < length && prefix[end] != '/') {
            continue;
        }
        const char kept = prefix[end];
        prefix[end] = '\0';
        if (prefix[end - 1] != '/' && !isFolder(prefix)) {
            if (::mkdir(prefix, 0700) == 0) {
                // The umask only takes bits away; this puts back what it took from the owner.
                ::chmod(prefix, 0700);
            } else if (errno != EEXIST || !isFolder(prefix)) {
                return false;
            }
        }
        prefix[end] = kept;
    }
    return isFolder(path);
}

std::vector<std::string> missingFolders(const std::string &path)
{
    std::vector<std::string> missing;
    std::string current = path;
    for (;;) {
        while (current.size() > 1 && current.back() == '/') {
            current.pop_back();
        }
        struct stat status
        {
        };
        if (current.empty() || ::lstat(current.c_str(), &status) == 0 || errno != ENOENT) {
            break;
        }
        missing.push_back(current);
        const std::size_t slash = current.rfind('/');
        if (slash == std::string::npos) {
            break;
        }
        current.resize(slash == 0 ? 1 : slash);
    }
    return missing;
}

void restrictToOwner(const std::vector<std::string> &folders)
{
    for (const std::string &folder : folders) {
        // Through a descriptor of the folder itself: a link put in its place is not followed.
        const ScopedFd fd(retryOnEintr([&] {
            return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        struct stat status
        {
        };
        if (fd.isValid() && ::fstat(fd.get(), &status) == 0 && status.st_uid == ::geteuid()) {
            ::fchmod(fd.get(), 0700);
        }
    }
}

OwnerOnlyUmask::OwnerOnlyUmask() : m_previous(::umask(0077))
{
    ::umask(m_previous | 0077);
}

OwnerOnlyUmask::~OwnerOnlyUmask()
{
    ::umask(m_previous);
}

}  // namespace platform
