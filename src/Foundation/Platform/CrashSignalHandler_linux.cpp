#include "Foundation/Platform/CrashSignalHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Foundation/Platform/EintrRetry.h"
#include "Foundation/Platform/OwnerOnlyFolder.h"
#include "Foundation/Platform/RegularFile.h"
#include "Foundation/Platform/ScopedFd.h"
#include "Foundation/Platform/TerminationSignals.h"

namespace platform {

namespace {

constexpr std::size_t kSignalCount = sizeof(CrashSignalHandler::kCaughtSignals) / sizeof(int);

// Signal handler <-> dump thread hand-over. Globals because a signal handler gets no context.
enum Request : int
{
    kIdle = 0,
    kCrash = 1,
    kQuit = 2
};
enum Response : int
{
    kPending = 0,
    kHandled = 1,
    kNotHandled = 2
};
std::atomic<CrashSignalHandler *> g_active{nullptr};
std::atomic<int> g_request{kIdle};
std::atomic<int> g_response{kPending};
std::atomic<pid_t> g_handlingTid{0};
CrashContext g_crash;
std::atomic<CrashSignalHandler::EndAction> g_endAction{nullptr};
static_assert(std::atomic<CrashSignalHandler::EndAction>::is_always_lock_free,
              "read while the crashed thread may hold any lock");
std::atomic<bool> g_namedTemporariesForTesting{false};
std::atomic<CrashSignalHandler::PauseForTesting> g_pauseForTesting{nullptr};
std::atomic<void (*)()> g_pauseBeforeHoldingForTesting{nullptr};
std::atomic<int> g_lockFailureForTesting{0};
std::atomic<bool> g_nfsLockRulesForTesting{false};

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

// The install-time facts and the CPU times so far, from a signal handler: getrusage is one
// system call.
void recordProcessFacts(CrashContext &crash, const CrashSignalHandler::ProcessFacts &facts)
{
    crash.onlineProcessors = facts.onlineProcessors;
    crash.processStartTime = facts.startTime;
    crash.userTimeSeconds = 0;
    crash.kernelTimeSeconds = 0;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        crash.userTimeSeconds = static_cast<std::uint64_t>(usage.ru_utime.tv_sec);
        crash.kernelTimeSeconds = static_cast<std::uint64_t>(usage.ru_stime.tv_sec);
    }
}

void futexWait(std::atomic<int> *word, int expected)
{
    // Spurious wake-ups and EINTR are fine: every caller re-checks the word.
    syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void futexWake(std::atomic<int> *word)
{
    syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

pid_t currentTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

int signalIndex(int signo)
{
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (CrashSignalHandler::kCaughtSignals[i] == signo) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

sigset_t caughtSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : CrashSignalHandler::kCaughtSignals) {
        sigaddset(&set, signo);
    }
    return set;
}

void setDefaultAction(int signo)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

// A fault recurs by itself when the handler returns; a sent signal (kill, raise, abort) does
// not, so it is queued again to reach whatever disposition is now in place once the handler
// returns and the signal is unblocked.
void resendIfSent(int signo, siginfo_t *info, pid_t tid)
{
    if (info->si_code > 0) {
        return;
    }
    const pid_t pid = static_cast<pid_t>(syscall(SYS_getpid));
    if (syscall(SYS_rt_tgsigqueueinfo, pid, tid, signo, info) != 0) {
        syscall(SYS_tgkill, pid, tid, signo);
    }
}

std::uint64_t splitMix(std::uint64_t &state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::size_t appendUtf8(char *out, std::size_t capacity, std::size_t at, char32_t c)
{
    char bytes[4];
    std::size_t n = 0;
    if (c < 0x80) {
        bytes[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
        bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    if (at + n > capacity) {
        return capacity + 1;
    }
    std::memcpy(out + at, bytes, n);
    return at + n;
}

constexpr char kDumpSuffix[] = ".dmp";
constexpr char kUnfinishedSuffix[] = ".tmp";
constexpr std::size_t kIdLength = 36;
constexpr int kDumpAttempts = 16;

// Gives `from` the name `to` unless something has that name already, like the exclusive
// create it replaces; file systems without the no-replace flag get a plain rename.
bool renameWithoutReplacing(const char *from, const char *to)
{
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    return ::rename(from, to) == 0;
}

bool isUnfinishedDumpName(const char *name)
{
    const std::size_t length = std::strlen(name);
    const std::size_t suffixes = sizeof(kDumpSuffix) - 1 + sizeof(kUnfinishedSuffix) - 1;
    if (length != kIdLength + suffixes) {
        return false;
    }
    for (std::size_t i = 0; i < kIdLength; ++i) {
        const char c = name[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return std::memcmp(name + kIdLength, kDumpSuffix, sizeof(kDumpSuffix) - 1) == 0 &&
           std::memcmp(name + kIdLength + sizeof(kDumpSuffix) - 1, kUnfinishedSuffix,
                       sizeof(kUnfinishedSuffix) - 1) == 0;
}

bool isFolder(const char *path)
{
    struct stat status
    {
    };
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// "/proc/self/fd/<fd>" into `out`, without the heap or the C library's formatting.
void formatDescriptorPath(char (&out)[32], int fd)
{
    static constexpr char kPrefix[] = "/proc/self/fd/";
    std::memcpy(out, kPrefix, sizeof(kPrefix) - 1);
    char digits[12];
    std::size_t count = 0;
    unsigned value = static_cast<unsigned>(fd);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::size_t at = sizeof(kPrefix) - 1;
    while (count > 0) {
        out[at++] = digits[--count];
    }
    out[at] = '\0';
}

// LOCK_EX | LOCK_NB on a dump's temporary; -1 with errno set when it is not had.
int lockTemporary(int fd)
{
    if (const int error = g_lockFailureForTesting.load()) {
        errno = error;
        return -1;
    }
    // NFS makes the lock a write lock on the whole file, which needs a descriptor open for
    // writing (flock(2)).
    if (g_nfsLockRulesForTesting.load() && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    return retryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
}

}  // namespace

void CrashSignalHandler::setEndAction(EndAction action)
{
    g_endAction.store(action);
}

void CrashSignalHandler::useNamedTemporariesForTesting(bool named)
{
    g_namedTemporariesForTesting.store(named);
}

void CrashSignalHandler::setPauseBeforeWritingForTesting(PauseForTesting pause)
{
    g_pauseForTesting.store(pause);
}

void CrashSignalHandler::setPauseBeforeHoldingThreadsForTesting(void (*pause)())
{
    g_pauseBeforeHoldingForTesting.store(pause);
}

void CrashSignalHandler::failDumpLocksForTesting(int error)
{
    g_lockFailureForTesting.store(error);
}

void CrashSignalHandler::useNfsLockRulesForTesting(bool nfs)
{
    g_nfsLockRulesForTesting.store(nfs);
}

void CrashSignalHandler::blockCaughtSignalsOnThisThread()
{
    const sigset_t caught = caughtSignalSet();
    pthread_sigmask(SIG_BLOCK, &caught, nullptr);
}

CrashSignalHandler::CaughtSignalsBlocked::CaughtSignalsBlocked()
{
    const sigset_t caught = caughtSignalSet();
    pthread_sigmask(SIG_BLOCK, &caught, &m_previous);
}

CrashSignalHandler::CaughtSignalsBlocked::~CaughtSignalsBlocked()
{
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

void CrashSignalHandler::makeDumpId(char (&out)[37])
{
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof(bytes)) {
        const long n = syscall(SYS_getrandom, bytes + got, sizeof(bytes) - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (got < sizeof(bytes)) {
        // Without the kernel's generator the id need only be unique, not unpredictable.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::uint64_t state = static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL +
                              static_cast<std::uint64_t>(now.tv_nsec) +
                              (static_cast<std::uint64_t>(currentTid()) << 40);
        const std::uint64_t a = splitMix(state);
        const std::uint64_t b = splitMix(state);
        std::memcpy(bytes, &a, 8);
        std::memcpy(bytes + 8, &b, 8);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizeof(bytes); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out[at++] = '-';
        }
        out[at++] = kHex[bytes[i] >> 4];
        out[at++] = kHex[bytes[i] & 0x0F];
    }
    out[at] = '\0';
}

std::uint64_t CrashSignalHandler::argumentAreaStart()
{
    std::uint64_t lowest = 0;
    const auto consider = [&lowest](std::uint64_t address) {
        if (address != 0 && (lowest == 0 || address < lowest)) {
            lowest = address;
        }
    };
    // Fields after the command name, which may itself hold spaces and parentheses: the stack's
    // start (the address of argc, below the vectors) is field 28, the strings' starts 48 and 50.
    std::ifstream file("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd != std::string::npos) {
        std::istringstream fields(stat.substr(nameEnd + 1));
        std::string field;
        for (int number = 3; fields >> field; ++number) {
            if (number == 28 || number == 48 || number == 50) {
                consider(std::strtoull(field.c_str(), nullptr, 10));
            }
        }
    }
    // These point into the same block, above the vectors: enough to keep the strings and the
    // random bytes out when /proc is not there.
    consider(getauxval(AT_RANDOM));
    consider(getauxval(AT_PLATFORM));
    consider(getauxval(AT_EXECFN));
    return lowest;
}

CrashSignalHandler::ProcessFacts CrashSignalHandler::processFacts()
{
    ProcessFacts facts;
    // glibc counts the kernel's online list, not the affinity mask.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    facts.onlineProcessors = online > 0 ? static_cast<std::uint32_t>(online) : 0;

    // Field 22 of the stat line: the start in clock ticks after boot, on the boot-time clock.
    std::ifstream file("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const std::size_t nameEnd = stat.rfind(')');
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (nameEnd == std::string::npos || ticksPerSecond <= 0) {
        return facts;
    }
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    int number = 2;
    while (number < 22 && fields >> field) {
        ++number;
    }
    char *end = nullptr;
    const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
    timespec real{};
    timespec boot{};
    if (number != 22 || *end != '\0' || clock_gettime(CLOCK_REALTIME, &real) != 0 ||
        clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
        return facts;
    }
    const auto perSecond = static_cast<unsigned long long>(ticksPerSecond);
    const std::int64_t sinceBootNs =
        static_cast<std::int64_t>(ticks / perSecond) * 1000000000 +
        static_cast<std::int64_t>((ticks % perSecond) * 1000000000 / perSecond);
    const std::int64_t startNs =
        (static_cast<std::int64_t>(real.tv_sec) - boot.tv_sec) * 1000000000 +
        (real.tv_nsec - boot.tv_nsec) + sinceBootNs;
    facts.startTime = startNs > 0 ? static_cast<std::uint64_t>(startNs / 1000000000) : 0;
    return facts;
}

int CrashSignalHandler::removeAbandonedTemporaries(const std::string &folderUtf8)
{
    const std::string folder = folderUtf8.empty() ? std::string(".") : folderUtf8;
    DIR *directory = ::opendir(folder.c_str());
    if (!directory) {
        return 0;
    }
    int removed = 0;
    while (const dirent *entry = ::readdir(directory)) {
        if (!isUnfinishedDumpName(entry->d_name)) {
            continue;
        }
        const std::string path = folder + "/" + entry->d_name;
        // Open for writing, as NFS grants the exclusive lock on no other descriptor.
        const ScopedFd fd = openRegularFileForWriting(path);
        // A writer holds its lock until it dies; one that is still at work keeps its file.
        if (fd.isValid() && lockTemporary(fd.get()) == 0 && ::unlink(path.c_str()) == 0) {
            ++removed;
        }
    }
    ::closedir(directory);
    return removed;
}

std::unique_ptr<CrashSignalHandler> CrashSignalHandler::install(const std::wstring &dumpFolder,
                                                                DumpWriter writer,
                                                                MinidumpCallback callback,
                                                                void *context)
{
    std::unique_ptr<CrashSignalHandler> handler(new CrashSignalHandler());
    handler->m_folderWide = dumpFolder;
    handler->m_writer = writer;
    handler->m_callback = callback;
    handler->m_context = context;
    handler->m_argumentAreaStart = argumentAreaStart();
    handler->m_facts = processFacts();

    std::size_t at = 0;
    const std::size_t capacity = sizeof(handler->m_pathBuffer) - 1;
    for (wchar_t c : dumpFolder) {
        at = appendUtf8(handler->m_pathBuffer, capacity, at, static_cast<char32_t>(c));
        if (at > capacity) {
            break;
        }
    }
    if (at < capacity) {
        // An empty folder means the current one, like any other relative folder.
        if (at > 0) {
            handler->m_pathBuffer[at++] = '/';
        }
        handler->m_pathPrefixLength = at;
    } else {
        // Too long for any file name: installed all the same, every dump then fails.
        handler->m_pathPrefixLength = sizeof(handler->m_pathBuffer);
    }

    CrashSignalHandler *expected = nullptr;
    if (!g_active.compare_exchange_strong(expected, handler.get())) {
        return nullptr;
    }
    if (!handler->start()) {
        g_active.store(nullptr);
        return nullptr;
    }
    return handler;
}

bool CrashSignalHandler::start()
{
    g_request.store(kIdle);
    g_response.store(kPending);
    g_handlingTid.store(0);
    // Before the thread starts, which reads it.
    m_threadCapture = ThreadCapture::install();

    // The thread starts with the caught signals blocked, so a signal sent to the process never
    // lands on the thread that has to write its dump; and with the capture's signal blocked, so
    // that one queued at it by anyone never runs on it either.
    const sigset_t caught = caughtSignalSet();
    sigset_t blocked = caught;
    if (m_threadCapture) {
        sigaddset(&blocked, m_threadCapture->signal());
    }
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    // A signal stack all the same: any other signal sent to the process may land on it.
    const int created =
        startThreadWithSignalStack(&m_thread, nullptr, &CrashSignalHandler::threadEntry, this);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (created != 0) {
        return false;
    }
    m_threadStarted = true;

    // A stack overflow leaves no room on the thread's own stack for the handler.
    m_installingThreadStack = std::make_unique<SignalStack>();

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = &CrashSignalHandler::onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    action.sa_mask = caught;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (sigaction(kCaughtSignals[i], &action, &m_previous[i]) != 0) {
            for (std::size_t j = 0; j < i; ++j) {
                sigaction(kCaughtSignals[j], &m_previous[j], nullptr);
            }
            return false;  // the destructor stops the thread and frees the stack
        }
    }
    return true;
}

CrashSignalHandler::~CrashSignalHandler()
{
    if (g_active.load() == this) {
        for (std::size_t i = 0; i < kSignalCount; ++i) {
            sigaction(kCaughtSignals[i], &m_previous[i], nullptr);
        }
    }
    if (m_threadStarted) {
        g_request.store(kQuit);
        futexWake(&g_request);
        pthread_join(m_thread, nullptr);
    }
    // Put back on the installing thread; elsewhere the stack stays mapped, as that thread may
    // still have it as its alternate stack.
    m_installingThreadStack.reset();
    if (g_active.load() == this) {
        g_active.store(nullptr);
    }
}

void *CrashSignalHandler::threadEntry(void *self)
{
    static_cast<CrashSignalHandler *>(self)->threadMain();
    return nullptr;
}

void CrashSignalHandler::threadMain()
{
    m_threadTid.store(currentTid());
    for (;;) {
        int request;
        while ((request = g_request.load()) == kIdle) {
            futexWait(&g_request, kIdle);
        }
        if (request == kQuit) {
            return;
        }
        g_crash.otherThreads = nullptr;
        g_crash.otherThreadCount = 0;
        if (void (*pause)() = g_pauseBeforeHoldingForTesting.load()) {
            pause();
        }
        if (m_threadCapture) {
            g_crash.otherThreadCount = m_threadCapture->capture(g_crash.tid);
            g_crash.otherThreads = m_threadCapture->threads();
        }
        const bool succeeded = writeDump();
        // Before the callback: it may need them, the thread that reports the crash among them.
        if (m_threadCapture) {
            m_threadCapture->release();
        }
        const bool handled = m_callback && m_callback(m_folderWide.c_str(), m_idWide, m_context,
                                                      &g_crash, nullptr, succeeded);
        // The signal ends the process next: what must not outlive it goes while the crashed
        // thread still waits.
        if (const EndAction action = handled ? g_endAction.load() : nullptr) {
            action();
        }
        g_request.store(kIdle);
        g_response.store(handled ? kHandled : kNotHandled);
        futexWake(&g_response);
    }
}

bool CrashSignalHandler::writeDump()
{
    const std::size_t nameEnd = m_pathPrefixLength + kIdLength + sizeof(kDumpSuffix) - 1;
    if (nameEnd + sizeof(kUnfinishedSuffix) > sizeof(m_pathBuffer)) {
        return false;
    }
    char folder[sizeof(m_pathBuffer)];
    if (m_pathPrefixLength == 0) {
        std::memcpy(folder, ".", 2);
    } else {
        std::memcpy(folder, m_pathBuffer, m_pathPrefixLength - 1);
        folder[m_pathPrefixLength - 1] = '\0';
    }
    // Another runner sharing the folder may remove it (empty, at its normal exit) at any
    // moment, or remove a temporary it takes for abandoned: each such loss costs one attempt.
    bool unnamed = !g_namedTemporariesForTesting.load();
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        char id[37];
        makeDumpId(id);
        for (std::size_t i = 0; i < 37; ++i) {
            m_idWide[i] = static_cast<wchar_t>(id[i]);
        }
        std::memcpy(m_pathBuffer + m_pathPrefixLength, id, kIdLength);
        std::memcpy(m_pathBuffer + m_pathPrefixLength + kIdLength, kDumpSuffix,
                    sizeof(kDumpSuffix));
        DumpAttempt outcome = DumpAttempt::kUnsupported;
        if (unnamed) {
            outcome = writeUnnamedDump(folder);
            unnamed = outcome != DumpAttempt::kUnsupported;
        }
        if (!unnamed) {
            char unfinished[sizeof(m_pathBuffer)];
            std::memcpy(unfinished, m_pathBuffer, nameEnd);
            std::memcpy(unfinished + nameEnd, kUnfinishedSuffix, sizeof(kUnfinishedSuffix));
            outcome = writeNamedDump(folder, unfinished);
        }
        if (outcome == DumpAttempt::kWritten) {
            return true;
        }
        if (outcome == DumpAttempt::kFailed) {
            return false;
        }
    }
    return false;
}

CrashSignalHandler::DumpAttempt CrashSignalHandler::writeUnnamedDump(const char *folder)
{
    // Nameless until complete: nothing of it is visible to another runner's clean-up.
    const int fd =
        retryOnEintr([&] { return ::open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
    if (fd < 0) {
        if (errno == ENOENT) {
            return makeOwnerOnlyFolders(folder) ? DumpAttempt::kAgain : DumpAttempt::kFailed;
        }
        // File systems (and kernels) without unnamed files.
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? DumpAttempt::kUnsupported
                                                                         : DumpAttempt::kFailed;
    }
    if (const PauseForTesting pause = g_pauseForTesting.load()) {
        pause(folder);
    }
    // Should the writer itself fault, the process ends here and the file goes with it.
    if (!m_writer || !m_writer(fd, g_crash)) {
        ::close(fd);
        return DumpAttempt::kFailed;
    }
    char descriptorPath[32];
    formatDescriptorPath(descriptorPath, fd);
    // An unnamed file leaves its folder empty, so another runner's exit may remove it
    // meanwhile: the folder is made again and the link tried again.
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        if (::linkat(AT_FDCWD, descriptorPath, AT_FDCWD, m_pathBuffer, AT_SYMLINK_FOLLOW) == 0) {
            const bool closed = ::close(fd) == 0 || errno == EINTR;
            if (!closed) {
                ::unlink(m_pathBuffer);
            }
            return closed ? DumpAttempt::kWritten : DumpAttempt::kFailed;
        }
        if (errno != ENOENT || isFolder(folder) || !makeOwnerOnlyFolders(folder)) {
            break;
        }
    }
    // No /proc to link through, or no link at all on this file system: the named way.
    ::close(fd);
    return DumpAttempt::kUnsupported;
}

CrashSignalHandler::DumpAttempt CrashSignalHandler::writeNamedDump(const char *folder,
                                                                   const char *unfinished)
{
    const int fd = retryOnEintr(
        [&] { return ::open(unfinished, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    if (fd < 0) {
        if (errno == ENOENT) {
            return makeOwnerOnlyFolders(folder) ? DumpAttempt::kAgain : DumpAttempt::kFailed;
        }
        return errno == EEXIST ? DumpAttempt::kAgain : DumpAttempt::kFailed;
    }
    if (const PauseForTesting pause = g_pauseForTesting.load()) {
        pause(unfinished);
    }
    // Held until the descriptor closes, also when this process dies half-way: a clean-up in
    // another process sharing the folder leaves a locked temporary alone. Never waited for:
    // whoever holds it is a clean-up about to remove the file, so it goes (ours to remove, not
    // to leave) and a new name is taken.
    if (lockTemporary(fd) != 0) {
        if (errno == EWOULDBLOCK) {
            ::unlink(unfinished);
            ::close(fd);
            return DumpAttempt::kAgain;
        }
        // No locks here at all (ENOLCK: NFS without a lock daemon; EOPNOTSUPP), or a lock that
        // fails for another reason: the dump matters more than the courtesy. A clean-up on such
        // a file system cannot lock the temporary either, and leaves it alone.
    }
    // Removed by a clean-up between the create and the lock: it would be written for nobody.
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || status.st_nlink == 0) {
        ::close(fd);
        return DumpAttempt::kAgain;
    }
    // Should the writer itself fault, the process ends here and only the temporary is left.
    const bool written = m_writer && m_writer(fd, g_crash);
    const bool named = written && renameWithoutReplacing(unfinished, m_pathBuffer);
    // Gone under us: an unlocked temporary that a clean-up elsewhere took for abandoned.
    const bool lost = written && !named && errno == ENOENT;
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    if (named && closed) {
        return DumpAttempt::kWritten;
    }
    ::unlink(named ? m_pathBuffer : unfinished);
    return lost ? DumpAttempt::kAgain : DumpAttempt::kFailed;
}

void CrashSignalHandler::onSignal(int signo, siginfo_t *info, void *ucontext)
{
    const int savedErrno = errno;
    const pid_t tid = currentTid();
    CrashSignalHandler *self = g_active.load();
    const int index = signalIndex(signo);
    if (!self || index < 0 || tid == self->m_threadTid.load()) {
        setDefaultAction(signo);
        resendIfSent(signo, info, tid);
        errno = savedErrno;
        return;
    }

    // While it waits its turn, a dump of another crash shows this thread where it failed.
    ThreadCapture::setStandInContext(static_cast<const ucontext_t *>(ucontext));
    for (;;) {
        pid_t holder = 0;
        if (g_handlingTid.compare_exchange_strong(holder, tid)) {
            break;
        }
        if (holder == tid) {
            // Failed again while its own crash is being handled: no second round.
            ThreadCapture::setStandInContext(nullptr);
            setDefaultAction(signo);
            resendIfSent(signo, info, tid);
            errno = savedErrno;
            return;
        }
        futexWait(&g_handlingTid, holder);
    }
    ThreadCapture::setStandInContext(nullptr);

    // A termination signal from now on waits for this crash: its dump and report come first.
    const bool heldTermination = TerminationSignals::holdForCrash();
    g_crash.pid = static_cast<pid_t>(syscall(SYS_getpid));
    g_crash.tid = tid;
    g_crash.signo = signo;
    g_crash.code = info->si_code;
    g_crash.argumentAreaStart = self->m_argumentAreaStart;
    recordProcessFacts(g_crash, self->m_facts);
    const auto *uc = static_cast<const ucontext_t *>(ucontext);
    std::memcpy(&g_crash.context, uc, sizeof(ucontext_t));
    g_crash.context.uc_mcontext.fpregs = nullptr;
    g_crash.hasFpState = uc->uc_mcontext.fpregs != nullptr;
    if (g_crash.hasFpState) {
        std::memcpy(&g_crash.fpState, uc->uc_mcontext.fpregs, sizeof(g_crash.fpState));
    }
    const bool fault = info->si_code > 0 && signo != SIGABRT;
    g_crash.faultAddress = fault ? reinterpret_cast<std::uint64_t>(info->si_addr)
                                 : static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);

    g_response.store(kPending);
    g_request.store(kCrash);
    futexWake(&g_request);
    int response;
    while ((response = g_response.load()) == kPending) {
        futexWait(&g_response, kPending);
    }

    if (response == kHandled) {
        setDefaultAction(signo);
    } else {
        sigaction(signo, &self->m_previous[index], nullptr);
    }
    resendIfSent(signo, info, tid);
    if (response != kHandled) {
        // The previous owner may recover; let the next failing thread have its turn.
        if (heldTermination) {
            TerminationSignals::releaseCrashHold();
        }
        g_handlingTid.store(0);
        futexWake(&g_handlingTid);
    }
    errno = savedErrno;
}

}  // namespace platform
