#include "Foundation/BreakPadSDK/minidump/MinidumpWriter.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "Foundation/BreakPadSDK/minidump/CpuContextWriter.h"
#include "Foundation/BreakPadSDK/minidump/ExceptionStreamWriter.h"
#include "Foundation/BreakPadSDK/minidump/LinuxMapsStreamWriter.h"
#include "Foundation/BreakPadSDK/minidump/MemoryListStreamWriter.h"
#include "Foundation/BreakPadSDK/minidump/MiscInfoStreamWriter.h"
#include "Foundation/BreakPadSDK/minidump/ModuleListStreamWriter.h"
#include "Foundation/BreakPadSDK/minidump/ProcMaps.h"
#include "Foundation/BreakPadSDK/minidump/SystemInfoStreamWriter.h"
#include "Foundation/BreakPadSDK/minidump/ThreadListStreamWriter.h"

namespace minidump {

namespace {

// The stack memory worth keeping for a stack pointer: from just below it (the red zone) up to
// the end of its mapping, at most kMaxStackBytes. After a stack overflow the pointer lies in
// the guard area below the stack; the stack then starts at the next readable mapping above.
// On the main thread's stack it ends below `ceiling`, where the kernel keeps the command line,
// the environment and the auxiliary vector: a dump holds thread stacks, not those.
bool findStack(std::uint64_t sp, std::uint64_t ceiling, std::uint64_t &begin, std::uint64_t &end)
{
    constexpr std::uint64_t kGuardReach = 1024 * 1024;
    ProcMapsReader reader;
    MapsEntry entry;
    while (reader.next(entry)) {
        if (entry.end <= sp || !entry.readable()) {
            continue;
        }
        if (entry.start <= sp) {
            const std::uint64_t low = sp - kRedZoneBytes;
            begin = low >= entry.start && low < sp ? low : entry.start;
        } else if (entry.start - sp <= kGuardReach) {
            begin = entry.start;
        } else {
            return false;
        }
        end = entry.end - begin > kMaxStackBytes ? begin + kMaxStackBytes : entry.end;
        if (ceiling > entry.start && ceiling <= entry.end) {
            end = std::min(end, ceiling);
        }
        return end > begin;
    }
    return false;
}

}  // namespace

bool writeMinidump(int fd, const platform::CrashContext &crash)
{
    constexpr std::uint32_t kMaxStreams = 7;
    MinidumpFileWriter file(fd);
    std::uint32_t headerRva = 0;
    std::uint32_t directoryRva = 0;
    if (!file.reserve(sizeof(Header), headerRva) ||
        !file.reserve(kMaxStreams * sizeof(Directory), directoryRva)) {
        return false;
    }
    Directory directory[kMaxStreams];
    std::memset(directory, 0, sizeof(directory));
    std::uint32_t streams = 0;

    LocationDescriptor context{};
    if (!CpuContextWriter(crash).write(file, context)) {
        return false;
    }

    MemoryListStreamWriter memory;
    const auto addStack = [&](const greg_t *gregs, MemoryDescriptor &stack) {
        const auto sp = static_cast<std::uint64_t>(gregs[REG_RSP]);
        std::uint64_t stackBegin = 0;
        std::uint64_t stackEnd = 0;
        if (findStack(sp, crash.argumentAreaStart, stackBegin, stackEnd)) {
            memory.addRegion(file, stackBegin, static_cast<std::size_t>(stackEnd - stackBegin),
                             stack);
        }
    };
    MemoryDescriptor stack{};
    addStack(crash.context.uc_mcontext.gregs, stack);
    ThreadListStreamWriter threads(crash, context, stack);
    // The other threads after the crashed one; one whose record cannot be written is left out.
    for (std::size_t i = 0; i < crash.otherThreadCount && crash.otherThreads; ++i) {
        const platform::ThreadRegisters &thread = *crash.otherThreads[i];
        LocationDescriptor threadContext{};
        if (!CpuContextWriter(thread).write(file, threadContext)) {
            continue;
        }
        MemoryDescriptor threadStack{};
        addStack(thread.gregs, threadStack);
        threads.add(static_cast<std::uint32_t>(thread.tid), threadContext, threadStack);
    }

    bool complete = threads.write(file, directory[streams]);
    streams += complete;
    const bool exception = ExceptionStreamWriter(crash, context).write(file, directory[streams]);
    streams += exception;
    const bool system =
        SystemInfoStreamWriter(crash.onlineProcessors).write(file, directory[streams]);
    streams += system;
    complete = complete && exception && system;
    // The rest helps a reader but a dump without it still tells where the crash happened.
    streams += ModuleListStreamWriter().write(file, directory[streams]);
    streams += memory.write(file, directory[streams]);
    streams += LinuxMapsStreamWriter().write(file, directory[streams]);
    streams += MiscInfoStreamWriter(crash).write(file, directory[streams]);

    Header header;
    std::memset(&header, 0, sizeof(header));
    header.signature = kSignature;
    header.version = kVersion;
    header.numberOfStreams = streams;
    header.streamDirectoryRva = directoryRva;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    header.timeDateStamp = static_cast<std::uint32_t>(now.tv_sec);
    return file.writeAt(directoryRva, directory, streams * sizeof(Directory)) &&
           file.writeAt(headerRva, &header, sizeof(header)) && complete && !file.failed();
}

}  // namespace minidump
