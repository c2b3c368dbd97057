#include "Foundation/Platform/ShmName.h"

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
