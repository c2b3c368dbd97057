#pragma once

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "Foundation/Platform/CrashContext.h"
#include "Foundation/Platform/SignalStack.h"
#include "Foundation/Platform/ThreadCapture.h"

namespace platform {

// The process's in-process crash handler: SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (a pure
// virtual call and std::terminate end in SIGABRT) are caught for the whole process; SIGTRAP is
// left alone. At most one handler exists at a time.
//
// On a caught signal the failing thread records a CrashContext and waits while the handler's
// own thread (started at installation) creates "<folder>/<id>.dmp", where id is a new random
// UUID in 36 lower-case characters, and then calls the MinidumpCallback. The dump is complete
// or absent: the DumpWriter fills an unnamed file in the folder (0600), linked in under its
// final name only when the writer succeeded. Where the file system has no unnamed files it
// fills "<folder>/<id>.dmp.tmp" instead (0600, locked while it is written where the file system
// has locks, unlocked where it has none), renamed when done and removed when an attempt fails.
// The folder and the ones above it are made again (0700) when they are gone: other runners
// sharing the folder remove it when it is empty. Nothing on this path waits for a lock.
// While the writer runs, the process's other threads are held where they were (ThreadCapture)
// so that the dump holds their registers and stacks too; a thread that does not answer within
// ThreadCapture's bound is left out.
// The callback's answer decides the rest:
//   handled      the end action runs (setEndAction), then the signal's default action ends the
//                process (it dies by that signal);
//   not handled  the disposition installed before this handler gets the signal (its handler,
//                SIG_IGN or the default action).
// Only one crash is handled at a time; another thread that fails meanwhile waits its turn, and
// so do termination signals caught through TerminationSignals (see holdForCrash there).
// A fault on the handler's own thread is not caught: the process dies by that signal.
class CrashSignalHandler
{
public:
    // Fills `fd` (a new, empty, writable file) with the dump of `crash`. Runs on the handler's
    // thread while the crashed thread is stopped, possibly holding the allocator's or any other
    // lock: it must not allocate, lock, or touch anything the crashed thread may have broken.
    using DumpWriter = bool (*)(int fd, const CrashContext &crash);

    // Called on the handler's thread after the writer, whether or not the dump was written.
    // `dumpFolder` is the folder exactly as given to install(); `dumpId` the file name without
    // ".dmp". Both stay valid while the handler exists. `assertion` is always null here.
    // Returns true when the crash is handled. Unlike the writer it may allocate and lock.
    using MinidumpCallback = bool (*)(const wchar_t *dumpFolder, const wchar_t *dumpId,
                                      void *context, const CrashContext *crash,
                                      const void *assertion, bool succeeded);

    // What must not outlive a crash that ends the process by its signal (names that would be
    // left behind): a callback that answers "handled" has not ended the process itself, as when
    // its report did not finish in time. Runs on the handler's thread before the crashed thread
    // goes on to die, while that thread may hold any lock, the allocator's included: it must be
    // async-signal-safe.
    using EndAction = void (*)();

    static constexpr int kCaughtSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

    // Installs the handlers (keeping the ones installed before), gives the calling thread an
    // alternate signal stack and starts the handler's thread. Null when a handler already
    // exists or the OS refuses a step; nothing stays changed then. A stack overflow reaches the
    // handler only on a thread with an alternate signal stack: every other thread must get its
    // own (SignalStack.h).
    static std::unique_ptr<CrashSignalHandler> install(const std::wstring &dumpFolder,
                                                       DumpWriter writer, MinidumpCallback callback,
                                                       void *context);

    // Replaces the end action, for this handler and later ones; null: none. Callable at any time.
    static void setEndAction(EndAction action);

    // Restores the handlers installed before and the calling thread's previous alternate stack
    // (when this is the installing thread) and ends the handler's thread.
    ~CrashSignalHandler();
    CrashSignalHandler(const CrashSignalHandler &) = delete;
    CrashSignalHandler &operator=(const CrashSignalHandler &) = delete;

    const std::wstring &dumpFolder() const { return m_folderWide; }

    // For threads that serve the crash handling itself: a caught signal sent to the process is
    // then delivered to another thread. A fault on such a thread ends the process at once.
    static void blockCaughtSignalsOnThisThread();

    // Keeps the caught signals blocked on the calling thread while it exists, then restores the
    // thread's mask. A thread started meanwhile begins with them blocked: one that serves the
    // crash handling must never take a signal sent to the process before it can block them
    // itself, as it would then wait for a dump it has to report.
    class CaughtSignalsBlocked
    {
    public:
        CaughtSignalsBlocked();
        ~CaughtSignalsBlocked();
        CaughtSignalsBlocked(const CaughtSignalsBlocked &) = delete;
        CaughtSignalsBlocked &operator=(const CaughtSignalsBlocked &) = delete;

    private:
        sigset_t m_previous;
    };

    // The 36-character lower-case form of a random (version 4) UUID from getrandom, written
    // into `out` (37 bytes, NUL-terminated). Safe in a signal handler.
    static void makeDumpId(char (&out)[37]);

    // The lowest address of the block the kernel put at the top of the main thread's stack at
    // exec (argc, argument and environment vectors and their strings, the auxiliary vector):
    // the start of the stack from /proc/self/stat, or, without it, the lowest of the auxiliary
    // vector's pointers into that block. 0 when neither is known. Read once at installation
    // and handed to the DumpWriter in every CrashContext.
    static std::uint64_t argumentAreaStart();

    // What a dump tells of the machine and of the process that stays as it is while the
    // process runs, read once at installation (the crash path opens no files to learn it) and
    // handed to the DumpWriter in every CrashContext.
    struct ProcessFacts
    {
        std::uint32_t onlineProcessors = 0;  // the machine's, not those this process may run on
        std::uint64_t startTime = 0;         // seconds since the epoch; 0 when unknown
    };
    static ProcessFacts processFacts();

    // Removes "<folder>/<id>.dmp.tmp" files that no writer holds any more: what a writer that
    // died half-way left behind. A temporary still being written (by a crash in another process
    // sharing the folder) is left alone, and so is one that cannot be locked (no locks on the
    // file system) or that is not a regular file of its own (a link). Nothing is created,
    // truncated or written. Returns how many were removed.
    static int removeAbandonedTemporaries(const std::string &folderUtf8);

    // For tests only. Dumps go the named way even where unnamed files exist.
    static void useNamedTemporariesForTesting(bool named);
    // For tests only. Called on the handler's thread once a dump's file exists, before it is
    // locked or written, with the temporary's path, or the folder's for an unnamed file; null
    // for none. It must keep to what a signal handler may do.
    using PauseForTesting = void (*)(const char *path);
    static void setPauseBeforeWritingForTesting(PauseForTesting pause);
    // For tests only. Called on the handler's thread when a crash arrives, before the other
    // threads are held; null for none.
    static void setPauseBeforeHoldingThreadsForTesting(void (*pause)());
    // For tests only. Every lock on a named temporary, the writer's and the clean-up's, fails
    // with `error` (0: the real lock), as on a file system without locks (ENOLCK).
    static void failDumpLocksForTesting(int error);
    // For tests only. Locks on named temporaries follow NFS's rule: an exclusive lock is refused
    // (EBADF) on a descriptor that is not open for writing.
    static void useNfsLockRulesForTesting(bool nfs);

private:
    enum class DumpAttempt
    {
        kWritten,
        kFailed,
        kAgain,        // lost to another runner's clean-up: worth another try under a new id
        kUnsupported,  // no unnamed files here: the named way is left
    };

    CrashSignalHandler() = default;
    bool start();
    void threadMain();
    bool writeDump();
    DumpAttempt writeUnnamedDump(const char *folder);
    DumpAttempt writeNamedDump(const char *folder, const char *unfinished);
    static void onSignal(int signo, siginfo_t *info, void *ucontext);
    static void *threadEntry(void *self);

    std::wstring m_folderWide;
    char m_pathBuffer[4096] = {};  // "<folder>/" then the id and ".dmp", filled at crash time
    std::size_t m_pathPrefixLength = 0;
    wchar_t m_idWide[37] = {};
    DumpWriter m_writer = nullptr;
    MinidumpCallback m_callback = nullptr;
    void *m_context = nullptr;
    std::uint64_t m_argumentAreaStart = 0;
    ProcessFacts m_facts;

    struct sigaction m_previous[sizeof(kCaughtSignals) / sizeof(int)] = {};
    std::unique_ptr<SignalStack> m_installingThreadStack;
    std::unique_ptr<ThreadCapture> m_threadCapture;  // null: dumps hold the crashed thread only

    pthread_t m_thread{};
    bool m_threadStarted = false;
    std::atomic<pid_t> m_threadTid{0};
};

}  // namespace platform
