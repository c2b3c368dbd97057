#pragma once

#include <sys/types.h>

#include "Foundation/Platform/ProcessHandle.h"

namespace platform {

// This process's parent as found at one moment: its id and a handle that keeps naming that very
// process, so that a later process with the same id never passes for it.
//
// On Linux a parent that dies is replaced by whoever adopts its children (init or a
// subreaper), and from then on getppid() names the adopter. So the parent must be found as
// early as possible: a parent that died before it was found cannot be told from an adopter.
struct ParentProcess
{
    // 0 when the parent cannot be named from here (it lies outside this PID namespace).
    pid_t pid = 0;
    // Invalid when the parent was already gone while it was being found (it counts as gone).
    ProcessHandle handle;

    // The parent now.
    static ParentProcess find();

    // Finds the parent and keeps it for take(). Call it first thing in main, before anything
    // that may take time; calling it again replaces what was kept.
    static void record();

    // What record() kept, handed over once; when nothing is kept, the parent now.
    static ParentProcess take();

    // False once the parent has gone: it was gone when found, it has ended since, or this
    // process has been reparented (its parent is no longer that process). True for pid 0:
    // there is nothing to watch.
    bool isAlive() const;
};

}  // namespace platform
