/*
 * Checks and builds POSIX shared-memory names: posixShmName gives the accepted "/"-prefixed form,
 * posixShmNameError reuses it to choose an errno, and escapeObjectName rewrites backslashes and
 * percents beforehand.
 */
#include "Foundation/Platform/ShmName.h"

#include <cerrno>
#include <climits>

namespace platform {

std::string posixShmName(const std::string &name)
{
    // NAME_MAX counts the name without glibc's leading slash.
    if (name.empty() || name.size() > NAME_MAX || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || name == "." || name == "..") {
        return {};
    }
    return "/" + name;
}

int posixShmNameError(const std::string &name)
{
    if (!posixShmName(name).empty()) {
        return 0;
    }
    // Only the length decides between the two codes, so a 300-character name that also holds a "/"
    // still gives ENAMETOOLONG.
    return name.size() > NAME_MAX ? ENAMETOOLONG : EINVAL;
}

std::string escapeObjectName(const std::string &name)
{
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '\\') {
            out += "%5C";
        } else if (c == '%') {
            out += "%25";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace platform
