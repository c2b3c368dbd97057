#include "Foundation/Platform/ParentProcess.h"

#include <unistd.h>

#include <optional>
#include <utility>

namespace platform {

namespace {

std::optional<ParentProcess> s_recorded;

}  // namespace

ParentProcess ParentProcess::find()
{
    ParentProcess parent;
    parent.pid = ::getppid();
    if (parent.pid <= 0) {
        return parent;
    }
    parent.handle = ProcessHandle::open(parent.pid);
    // The parent may have died between the two calls and its id been reused: the handle names
    // our parent only if we were not reparented meanwhile.
    if (::getppid() != parent.pid) {
        parent.handle.reset();
    }
    return parent;
}

void ParentProcess::record()
{
    s_recorded = find();
}

ParentProcess ParentProcess::take()
{
    if (!s_recorded) {
        return find();
    }
    ParentProcess parent = std::move(*s_recorded);
    s_recorded.reset();
    return parent;
}

bool ParentProcess::isAlive() const
{
    if (pid <= 0) {
        return true;
    }
    if (!handle.isValid() || ::getppid() != pid) {
        return false;
    }
    return !handle.hasExited();
}

}  // namespace platform
