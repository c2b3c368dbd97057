#pragma once

#include "Foundation/Platform/CrashContext.h"

namespace minidump {

// Writes a complete minidump of this process's crash into `fd` (an empty file opened for
// writing): system information, the exception with the crashed thread's registers, the thread
// list (the crashed thread, then the other threads the crash recorded) with each one's
// registers and stack, the stack memory, the loaded modules, the maps text and the process id. Uses
// no heap and no locks, so it may run while the crashed thread holds any of them. False when a
// write failed or one of the first four parts could not be produced.
bool writeMinidump(int fd, const platform::CrashContext &crash);

// How much of a thread's stack is kept, above the stack pointer: the default stack
// size of the main thread and of every thread started without a size (RLIMIT_STACK, 8 MiB), so
// that even a stack that overflowed is kept whole and a debugger unwinds it to the thread's start.
constexpr unsigned long kMaxStackBytes = 8 * 1024 * 1024;
// The part below the stack pointer that leaf functions may use without moving it.
constexpr unsigned long kRedZoneBytes = 128;

}  // namespace minidump
