#pragma once

#include <sys/types.h>

#include <QtGlobal>

namespace corvanehost {

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM", "VmSize"); -1 when it cannot be read.
qint64 processStatusKiB(pid_t pid, const char *field);

// The resident size once a process is idle: a runner's worker threads may still be finishing
// (and returning memory) for a moment after its reply, so readings are taken until two agree,
// at most about five seconds.
qint64 idleResidentKiB(pid_t pid);

// Processor time `pid` has used so far, in ms, user and system, its ended threads included (a
// session's worker threads end with it); 10 ms steps. Negative when it cannot be read.
double processCpuMs(pid_t pid);

}  // namespace corvanehost
