/*
 * Keeps one process-wide record of DLL search flags and added folders, guarded by a single mutex
 * in a lazily built static. Setters store values under the lock, getters return the flags or a
 * copy of the folder list, and the reset clears both.
 */
#include "Foundation/Platform/DllSearchPath.h"

#include <sys/stat.h>

#include <mutex>

namespace platform {
namespace {

struct SearchPath
{
    std::mutex mutex;
    std::uint32_t flags = 0;
    std::vector<std::string> folders;
};

SearchPath &searchPath()
{
    // A function-local static is built on first call, and C++11 makes that construction
    // thread-safe.
    static SearchPath path;
    return path;
}

}  // namespace

bool setDefaultDllDirectories(std::uint32_t flags)
{
    SearchPath &path = searchPath();
    std::lock_guard<std::mutex> lock(path.mutex);
    path.flags = flags;
    // Flags are not validated, so any value is stored and true returned.
    return true;
}

std::uint32_t defaultDllDirectoryFlags()
{
    SearchPath &path = searchPath();
    std::lock_guard<std::mutex> lock(path.mutex);
    return path.flags;
}

bool addDllDirectory(const std::string &folder)
{
    // Like Windows, only a fully qualified path to an existing folder is taken.
    struct stat info;
    // The empty check comes first so front() never runs on an empty string, and stat runs before
    // the lock is taken.
    if (folder.empty() || folder.front() != '/' || stat(folder.c_str(), &info) != 0 ||
        !S_ISDIR(info.st_mode)) {
        return false;
    }
    SearchPath &path = searchPath();
    std::lock_guard<std::mutex> lock(path.mutex);
    // Duplicates are not filtered, so adding one folder twice stores it twice.
    path.folders.push_back(folder);
    return true;
}

std::vector<std::string> dllDirectories()
{
    SearchPath &path = searchPath();
    std::lock_guard<std::mutex> lock(path.mutex);
    return path.folders;
}

void resetDllSearchPathForTesting()
{
    SearchPath &path = searchPath();
    std::lock_guard<std::mutex> lock(path.mutex);
    path.flags = 0;
    path.folders.clear();
}

}  // namespace platform
