#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QString>

class CrashHandlerThread;
class ExceptionHandlerImpl;

// What the exception handler reports about one dump. The texts belong to the exception handler
// and stay valid while it is installed; DumpInfo does not own them.
struct DumpInfo
{
    bool succeeded = false;
    const wchar_t *dumpFolder = nullptr;  // NUL-terminated
    const wchar_t *minidumpId = nullptr;  // the file name without ".dmp", NUL-terminated
};

// The crash-reporting client, a process-lifetime singleton (instance()). While installed, every
// crash of the process leaves a minidump in the dump folder and is handed to a thread of its
// own, which calls the crash callback with (succeeded, dump file path).
//
// install, uninstall and the destructor belong to the main thread; handleCrash runs on the
// exception handler's thread while the crashed thread waits. A normal exit removes the dump
// folder again when it is empty.
class BreakPadClient
{
public:
    using Callback = std::function<void(bool, QString)>;

    BreakPadClient();
    // Uninstalls a still installed client, unless a crash has been handed over.
    ~BreakPadClient();
    BreakPadClient(const BreakPadClient &) = delete;
    BreakPadClient &operator=(const BreakPadClient &) = delete;

    // Null once the process registry is gone.
    static BreakPadClient *instance();

    // Reports a failed assertion and changes nothing when already installed. A relative or
    // empty folder is taken below the temporary folder; the folder is created when missing.
    void install(const QString &dumpFolder, Callback callback);
    bool isInstalled() const;
    // Hands the crash to the thread, which calls the callback; waits up to 20000 ms for it.
    // False (and an assertion report) when not installed: the crash is then not handled.
    bool handleCrash(const DumpInfo &info);
    // Removes what failed dumps left behind, then the dump folder when empty, the exception
    // handler, and stops the thread.
    void uninstall();

    // folder + "/" + id + ".dmp"; empty when either text is null.
    static QString dumpFilePath(const DumpInfo &info);

    // Creates the dump folder and the missing folders above it, each for its owner alone
    // (0700) whatever the umask: dumps hold the process's memory. Existing folders are left as
    // they are. True when the folder exists afterwards.
    static bool createDumpFolder(const QString &folder);

    // For tests only. Called by install() at the end of the span in which it keeps the crash
    // signals blocked on its thread, once the exception handler is in place; null for none.
    static void setWhileInstallingForTesting(void (*hook)());

private:
    // Deletes the thread object, or keeps it alive for good while its thread still runs: a
    // crash it did not finish in time may still be calling back.
    void disposeThread();

    std::atomic<bool> m_installed;
    Callback m_callback;
    std::atomic<bool> m_crashed;
    std::unique_ptr<ExceptionHandlerImpl> m_handlerImpl;
    std::unique_ptr<CrashHandlerThread> m_thread;
};
