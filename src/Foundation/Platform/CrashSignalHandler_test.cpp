#include "Foundation/Platform/CrashSignalHandler.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Foundation/Platform/PlatformTestNames.h"
#include "Foundation/Platform/ScopedFd.h"
#include "Foundation/Platform/SignalStack.h"

using platform::CrashContext;
using platform::CrashSignalHandler;

namespace {

// Death tests run their statement in a fresh copy of this binary; the folder made by the
// parent reaches the child through the environment, so nothing is left behind outside it.
constexpr const char *kFolderVariable = "CORVANE_CRASH_HANDLER_TEST_DIR";

// A folder as the handler takes it: these paths are ASCII.
std::wstring wide(const std::string &narrow)
{
    return std::wstring(narrow.begin(), narrow.end());
}

class CrashSignalHandlerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (!qEnvironmentVariableIsSet(kFolderVariable)) {
            s_dir = new QTemporaryDir();
            setenv(kFolderVariable, s_dir->path().toUtf8().constData(), 1);
        }
    }
    static void TearDownTestSuite()
    {
        if (s_dir) {
            unsetenv(kFolderVariable);
            delete s_dir;
            s_dir = nullptr;
        }
    }
    static std::string folder() { return std::getenv(kFolderVariable); }
    static std::wstring wideFolder() { return wide(folder()); }

    static QTemporaryDir *s_dir;
};
QTemporaryDir *CrashSignalHandlerTest::s_dir = nullptr;

void say(const char *text)
{
    if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) {
        _exit(99);
    }
}

// Writes a line naming the crash into the dump file; the callbacks read it back.
bool lineWriter(int fd, const CrashContext &crash)
{
    char text[160];
    const int n = std::snprintf(text, sizeof(text), "signal %d code %d thread %s\n", crash.signo,
                                crash.code, crash.tid == crash.pid ? "main" : "other");
    return ::write(fd, text, static_cast<size_t>(n)) == n;
}

// Writes what the handler recorded of the machine and the process.
bool factsWriter(int fd, const CrashContext &crash)
{
    char text[160];
    const int n = std::snprintf(text, sizeof(text), "cpus %u started %llu user %llu kernel %llu\n",
                                crash.onlineProcessors,
                                static_cast<unsigned long long>(crash.processStartTime),
                                static_cast<unsigned long long>(crash.userTimeSeconds),
                                static_cast<unsigned long long>(crash.kernelTimeSeconds));
    return ::write(fd, text, static_cast<size_t>(n)) == n;
}

// Writes whether the thread that writes the dump has a signal stack, and whether a real-time
// signal that the process handles (the thread capture's) may run on it.
bool writerThreadWriter(int fd, const CrashContext &)
{
    stack_t stack{};
    const bool hasStack = sigaltstack(nullptr, &stack) == 0 && !(stack.ss_flags & SS_DISABLE);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    int open = 0;
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) {
        struct sigaction action
        {
        };
        if (sigaction(signo, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) &&
            !sigismember(&mask, signo)) {
            ++open;
        }
    }
    char text[64];
    const int n = std::snprintf(text, sizeof(text), "stack %d open %d\n", hasStack ? 1 : 0, open);
    return ::write(fd, text, static_cast<size_t>(n)) == n;
}

// The machine's online processors as the kernel lists them ("0-3,6,8-11"); 0 when unknown.
std::uint32_t kernelsOnlineCount()
{
    std::ifstream file("/sys/devices/system/cpu/online");
    std::string list;
    std::getline(file, list);
    std::uint32_t count = 0;
    std::istringstream ranges(list);
    for (std::string range; std::getline(ranges, range, ',');) {
        const std::size_t dash = range.find('-');
        const unsigned long first = std::stoul(range.substr(0, dash));
        const unsigned long last =
            dash == std::string::npos ? first : std::stoul(range.substr(dash + 1));
        count += static_cast<std::uint32_t>(last - first + 1);
    }
    return count;
}

// Pins the calling thread to one processor it may run on, as `taskset -c` does.
void pinToOneProcessor()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &allowed)) {
        ++cpu;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof(one), &one);
}

bool failingWriter(int, const CrashContext &)
{
    return false;
}

// Reports what the handler passed and what the dump file holds, then answers `Handled`.
template <bool Handled>
bool reportingCallback(const wchar_t *dumpFolder, const wchar_t *dumpId, void *context,
                       const CrashContext *crash, const void *assertion, bool succeeded)
{
    char path[4096];
    if (dumpFolder[0] == L'\0') {
        std::snprintf(path, sizeof(path), "%ls.dmp", dumpId);
    } else {
        std::snprintf(path, sizeof(path), "%ls/%ls.dmp", dumpFolder, dumpId);
    }
    char content[160] = {};
    const int fd = ::open(path, O_RDONLY);
    if (fd >= 0) {
        if (::read(fd, content, sizeof(content) - 1) < 0) {
            content[0] = '\0';
        }
        ::close(fd);
    }
    char line[4600];
    std::snprintf(line, sizeof(line),
                  "callback folder=%ls id=%ls succeeded=%d context=%s crash=%d assertion=%s "
                  "file=%s",
                  dumpFolder, dumpId, succeeded ? 1 : 0,
                  context == reinterpret_cast<void *>(0x5) ? "given" : "other",
                  crash ? crash->signo : -1, assertion ? "set" : "null", content);
    say(line);
    return Handled;
}

void previousHandlerExitsSeven(int signo, siginfo_t *, void *)
{
    char text[64];
    std::snprintf(text, sizeof(text), "previous handler saw %d\n", signo);
    say(text);
    _exit(7);
}

std::unique_ptr<CrashSignalHandler> installWith(CrashSignalHandler::DumpWriter writer,
                                                CrashSignalHandler::MinidumpCallback callback,
                                                const std::wstring &folder)
{
    return CrashSignalHandler::install(folder, writer, callback, reinterpret_cast<void *>(0x5));
}

// Read at run time, so the compiler cannot see the store below is through null.
volatile int *volatile s_nowhere = nullptr;

__attribute__((noinline, no_sanitize("undefined"))) void writeThroughNull()
{
    *s_nowhere = 1;
}

void setPrevious(int signo, void (*handler)(int, siginfo_t *, void *))
{
    struct sigaction action
    {
    };
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

volatile bool s_keepRecursing = true;

const char *const kUuidPattern =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// A finished dump's file name: "<uuid>.dmp".
bool isDumpName(const std::string &name)
{
    return ::testing::internal::RE::FullMatch(
        name, ::testing::internal::RE(std::string(kUuidPattern) + "\\.dmp"));
}

TEST(CrashDumpId, IsALowerCaseVersionFourUuidAndNeverRepeats)
{
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        char id[37];
        CrashSignalHandler::makeDumpId(id);
        const std::string text(id);
        ASSERT_EQ(text.size(), 36u);
        EXPECT_TRUE(::testing::internal::RE::FullMatch(text, ::testing::internal::RE("[0-9a-f-]+")))
            << text;
        EXPECT_EQ(text[8], '-');
        EXPECT_EQ(text[13], '-');
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(text[18], '-');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(text[23], '-');
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST_F(CrashSignalHandlerTest, OnlyOneHandlerExistsAtATime)
{
    auto first = installWith(&lineWriter, &reportingCallback<true>, wideFolder());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->dumpFolder(), wideFolder());
    EXPECT_FALSE(installWith(&lineWriter, &reportingCallback<true>, wideFolder()));
    first.reset();
    EXPECT_TRUE(installWith(&lineWriter, &reportingCallback<true>, wideFolder()));
}

TEST_F(CrashSignalHandlerTest, RemovalRestoresEveryPreviousHandlerAndLeavesSigtrapAlone)
{
    struct sigaction before[5];
    struct sigaction trapBefore;
    for (int i = 0; i < 5; ++i) {
        setPrevious(CrashSignalHandler::kCaughtSignals[i], &previousHandlerExitsSeven);
        sigaction(CrashSignalHandler::kCaughtSignals[i], nullptr, &before[i]);
    }
    sigaction(SIGTRAP, nullptr, &trapBefore);
    stack_t stackBefore;
    sigaltstack(nullptr, &stackBefore);
    {
        auto handler = installWith(&lineWriter, &reportingCallback<true>, wideFolder());
        ASSERT_TRUE(handler);
        for (int i = 0; i < 5; ++i) {
            struct sigaction now;
            sigaction(CrashSignalHandler::kCaughtSignals[i], nullptr, &now);
            EXPECT_NE(now.sa_sigaction, before[i].sa_sigaction) << i;
            EXPECT_TRUE(now.sa_flags & SA_ONSTACK) << i;
        }
        stack_t stackNow;
        sigaltstack(nullptr, &stackNow);
        EXPECT_NE(stackNow.ss_sp, stackBefore.ss_sp);
        EXPECT_FALSE(stackNow.ss_flags & SS_DISABLE);
    }
    for (int i = 0; i < 5; ++i) {
        struct sigaction now;
        sigaction(CrashSignalHandler::kCaughtSignals[i], nullptr, &now);
        EXPECT_EQ(now.sa_sigaction, before[i].sa_sigaction) << i;
        EXPECT_EQ(now.sa_flags, before[i].sa_flags) << i;
        signal(CrashSignalHandler::kCaughtSignals[i], SIG_DFL);
    }
    struct sigaction trapNow;
    sigaction(SIGTRAP, nullptr, &trapNow);
    EXPECT_EQ(trapNow.sa_handler, trapBefore.sa_handler);
    stack_t stackAfter;
    sigaltstack(nullptr, &stackAfter);
    EXPECT_EQ(stackAfter.ss_sp, stackBefore.ss_sp);
    EXPECT_EQ(stackAfter.ss_flags, stackBefore.ss_flags);
}

TEST_F(CrashSignalHandlerTest, HandledFaultWritesTheDumpCallsBackAndDiesByTheSignal)
{
    const std::string expected = std::string("callback folder=") + folder() +
                                 " id=" + kUuidPattern +
                                 " succeeded=1 context=given crash=11 assertion=null file=signal "
                                 "11 code 1 thread main";
    EXPECT_EXIT(
        {
            auto handler = installWith(&lineWriter, &reportingCallback<true>, wideFolder());
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), expected);
}

TEST_F(CrashSignalHandlerTest, NotHandledFaultReachesThePreviousHandler)
{
    EXPECT_EXIT(
        {
            setPrevious(SIGSEGV, &previousHandlerExitsSeven);
            auto handler = installWith(&lineWriter, &reportingCallback<false>, wideFolder());
            writeThroughNull();
        },
        ::testing::ExitedWithCode(7), "succeeded=1 .*previous handler saw 11");
}

TEST_F(CrashSignalHandlerTest, NotHandledFaultWithoutPreviousHandlerTakesTheDefaultAction)
{
    EXPECT_EXIT(
        {
            signal(SIGBUS, SIG_DFL);
            auto handler = installWith(&lineWriter, &reportingCallback<false>, wideFolder());
            raise(SIGBUS);
        },
        ::testing::KilledBySignal(SIGBUS), "crash=7 .*code -6");
}

TEST_F(CrashSignalHandlerTest,
       NotHandledSentSignalWithIgnoringPreviousDispositionLetsTheProgramGoOn)
{
    EXPECT_EXIT(
        {
            signal(SIGFPE, SIG_IGN);
            auto handler = installWith(&lineWriter, &reportingCallback<false>, wideFolder());
            kill(getpid(), SIGFPE);
            say("\ngoing on\n");
            _exit(5);
        },
        ::testing::ExitedWithCode(5), "crash=8 .*code 0 .*going on");
}

TEST_F(CrashSignalHandlerTest, HandledAbortEndsByAbort)
{
    EXPECT_EXIT(
        {
            auto handler = installWith(&lineWriter, &reportingCallback<true>, wideFolder());
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "crash=6 .*file=signal 6");
}

TEST_F(CrashSignalHandlerTest, CrashOnAnotherThreadIsHandledWhileThatThreadWaits)
{
    EXPECT_EXIT(
        {
            auto handler = installWith(&lineWriter, &reportingCallback<true>, wideFolder());
            std::thread worker([] { writeThroughNull(); });
            worker.join();
        },
        ::testing::KilledBySignal(SIGSEGV), "crash=11 .*file=signal 11 code 1 thread other");
}

// A second thread that fails while the first crash is handled: its id and an address on its
// stack, and whether the first crash has arrived (it fails only then, to wait its turn).
std::atomic<pid_t> s_secondTid{0};
std::atomic<std::uintptr_t> s_secondStack{0};
std::atomic<bool> s_firstArrived{false};

// Before the other threads are held: lets the second thread fail, then waits until it sleeps in
// the wait for its turn (on a futex, system call 202).
void untilTheSecondWaitsItsTurn()
{
    s_firstArrived.store(true);
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", int(s_secondTid.load()));
    for (;;) {
        char text[8] = {};
        const int fd = ::open(path, O_RDONLY);
        const bool waiting =
            fd >= 0 && ::read(fd, text, sizeof(text) - 1) > 0 && std::strncmp(text, "202 ", 4) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (waiting) {
            return;
        }
        ::usleep(1000);
    }
}

// Says where the dump has the second thread: on its own stack where it failed, or elsewhere.
bool secondThreadWriter(int fd, const CrashContext &crash)
{
    const char *where = "missing";
    for (std::size_t i = 0; i < crash.otherThreadCount; ++i) {
        const platform::ThreadRegisters &thread = *crash.otherThreads[i];
        if (thread.tid == s_secondTid.load()) {
            const auto sp = static_cast<std::uintptr_t>(thread.gregs[REG_RSP]);
            const std::uintptr_t stack = s_secondStack.load();
            where = sp <= stack && stack - sp < 64 * 1024 ? "on its own stack" : "elsewhere";
        }
    }
    char text[64];
    const int n = std::snprintf(text, sizeof(text), "second %s\n", where);
    return ::write(fd, text, static_cast<size_t>(n)) == n;
}

TEST_F(CrashSignalHandlerTest, ASecondCrashWaitingItsTurnIsInTheFirstsDumpWhereItFailed)
{
    EXPECT_EXIT(
        {
            auto handler = installWith(&secondThreadWriter, &reportingCallback<true>, wideFolder());
            CrashSignalHandler::setPauseBeforeHoldingThreadsForTesting(&untilTheSecondWaitsItsTurn);
            std::thread second([] {
                // As every thread of ours has: the handler runs away from the thread's stack.
                const platform::SignalStack signalStack;
                volatile char onStack = 0;
                s_secondStack.store(reinterpret_cast<std::uintptr_t>(&onStack));
                s_secondTid.store(static_cast<pid_t>(syscall(SYS_gettid)));
                while (!s_firstArrived.load()) {
                }
                writeThroughNull();
            });
            while (s_secondTid.load() == 0) {
                std::this_thread::yield();
            }
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "crash=11 .*file=second on its own stack");
}

TEST_F(CrashSignalHandlerTest, CrashCarriesTheMachinesProcessorsAndTheProcessStartAndTimes)
{
    const std::uint32_t online = kernelsOnlineCount();
    ASSERT_GT(online, 0u);
    EXPECT_EXIT(
        {
            pinToOneProcessor();
            auto handler = installWith(&factsWriter, &reportingCallback<true>, wideFolder());
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV),
        "file=cpus " + std::to_string(online) + " started [1-9][0-9]+ user [0-9]+ kernel [0-9]+");
}

// Any process of the user can queue the capture's signal at it, or send the process a signal
// that lands there: neither may need room on its own stack or run on it mid-dump.
TEST_F(CrashSignalHandlerTest, TheDumpIsWrittenOnASignalStackWithTheCaptureSignalBlocked)
{
    EXPECT_EXIT(
        {
            auto handler = installWith(&writerThreadWriter, &reportingCallback<true>, wideFolder());
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "file=stack 1 open 0");
}

TEST_F(CrashSignalHandlerTest, FailedWriterOrAFolderThatCannotBeMadeReportsNotSucceeded)
{
    EXPECT_EXIT(
        {
            auto handler = installWith(&failingWriter, &reportingCallback<true>, wideFolder());
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "succeeded=0 context=given crash=11");
    const std::string file = folder() + "/plain-file";
    QFile(QString::fromStdString(file)).open(QIODevice::WriteOnly);
    const std::string below = file + "/below";
    EXPECT_EXIT(
        {
            auto handler = installWith(&lineWriter, &reportingCallback<true>, wide(below));
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "/plain-file/below id=.* succeeded=0 .*file=$");
}

// The names in `folder`, "." and ".." left out.
std::set<std::string> entriesOf(const std::string &folder)
{
    std::set<std::string> names;
    const QStringList entries =
        QDir(QString::fromStdString(folder))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        names.insert(entry.toStdString());
    }
    return names;
}

std::string subfolder(const std::string &name)
{
    const std::string path = std::getenv(kFolderVariable) + ("/" + name);
    ::mkdir(path.c_str(), 0700);
    return path;
}

// Writes part of a dump, then faults, as a writer broken by the crash it describes would.
bool faultingWriter(int fd, const CrashContext &)
{
    if (::write(fd, "MDMP", 4) != 4) {
        return false;
    }
    writeThroughNull();
    return true;
}

TEST_F(CrashSignalHandlerTest, FailedWriterLeavesNoFileBehind)
{
    const std::string sub = subfolder("failed-writer");
    EXPECT_EXIT(
        {
            auto handler = installWith(&failingWriter, &reportingCallback<true>, wide(sub));
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "succeeded=0 .*file=$");
    EXPECT_EQ(entriesOf(sub), std::set<std::string>{});
}

using platformtest::modeOf;

// The two ways a dump is written: an unnamed file linked in when complete, or, where the file
// system has none, a locked temporary renamed when complete.
class CrashSignalHandlerRoutes : public CrashSignalHandlerTest,
                                 public ::testing::WithParamInterface<bool>
{
protected:
    bool named() const { return GetParam(); }
    std::string sub(const std::string &name) const
    {
        return subfolder(name + (named() ? "-named" : "-unnamed"));
    }
};

INSTANTIATE_TEST_SUITE_P(Ways, CrashSignalHandlerRoutes, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "NamedTemporary" : "UnnamedFile");
});

TEST_P(CrashSignalHandlerRoutes, DumpIsOwnerOnlyUnderAnOpenUmaskAndNoTemporaryStays)
{
    const std::string folder = sub("owner-only");
    EXPECT_EXIT(
        {
            ::umask(0);
            CrashSignalHandler::useNamedTemporariesForTesting(named());
            auto handler = installWith(&lineWriter, &reportingCallback<true>, wide(folder));
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "succeeded=1 .*file=signal 11");
    const std::set<std::string> entries = entriesOf(folder);
    ASSERT_EQ(entries.size(), 1u);
    const std::string name = *entries.begin();
    EXPECT_TRUE(isDumpName(name)) << name;
    EXPECT_EQ(modeOf(folder + "/" + name), 0600);
}

// Another runner sharing the folder removes it at its normal exit when it is empty, perhaps
// while this dump is being written: the folder, and what was gone above it, is made again.
TEST_P(CrashSignalHandlerRoutes, MissingFolderIsMadeAgainOwnerOnlyAndTakesTheDump)
{
    const std::string above = sub("removed");
    ASSERT_EQ(::rmdir(above.c_str()), 0);
    const std::string dumps = above + "/Crash";
    EXPECT_EXIT(
        {
            ::umask(0);
            CrashSignalHandler::useNamedTemporariesForTesting(named());
            auto handler = installWith(&lineWriter, &reportingCallback<true>, wide(dumps));
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "/Crash id=.* succeeded=1 .*file=signal 11");
    EXPECT_EQ(modeOf(above), 0700);
    EXPECT_EQ(modeOf(dumps), 0700);
    EXPECT_EQ(entriesOf(dumps).size(), 1u);
}

// What another runner's exit does to a dump in its most exposed moment, just after its file
// was made: the named temporary is taken for abandoned and removed, or locked by that clean-up
// while it removes it; the folder of an unnamed file, still empty, is removed.
struct Interference
{
    const char *name;
    bool named;
    void (*act)(const char *path);
};

void PrintTo(const Interference &c, std::ostream *os)
{
    *os << c.name;
}

std::atomic<bool> s_interfered{false};

template <void (*Act)(const char *)>
void onceOnly(const char *path)
{
    if (!s_interfered.exchange(true)) {
        Act(path);
    }
}

void removeTheTemporary(const char *path)
{
    ::unlink(path);
}

void lockTheTemporaryForGood(const char *path)
{
    // Held until the process ends, as by a clean-up that never gets to remove it.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        _exit(98);
    }
}

void removeTheFolder(const char *path)
{
    if (::rmdir(path) != 0) {
        _exit(97);
    }
}

class CrashSignalHandlerInterference : public CrashSignalHandlerTest,
                                       public ::testing::WithParamInterface<Interference>
{
};

// A crash in a child whose dump goes to `folder`: through named temporaries when `named`, with
// `act` done to the first one before its lock and every lock failing with `lockFailure` (0: the
// real lock). The child must report its dump written.
void crashWritingADump(const std::string &folder, bool named, void (*act)(const char *),
                       int lockFailure = 0)
{
    EXPECT_EXIT(
        {
            CrashSignalHandler::useNamedTemporariesForTesting(named);
            CrashSignalHandler::failDumpLocksForTesting(lockFailure);
            CrashSignalHandler::setPauseBeforeWritingForTesting(act);
            auto handler = installWith(&lineWriter, &reportingCallback<true>, wide(folder));
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "succeeded=1 .*file=signal 11");
}

TEST_P(CrashSignalHandlerInterference, DumpIsStillWrittenCompleteUnderANewTry)
{
    const Interference &c = GetParam();
    const std::string folder = subfolder(std::string("interference-") + c.name);
    crashWritingADump(folder, c.named, c.act);
    std::set<std::string> dumps;
    for (const std::string &entry : entriesOf(folder)) {
        if (isDumpName(entry)) {
            dumps.insert(entry);
        }
    }
    EXPECT_EQ(dumps.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrashSignalHandlerInterference,
    ::testing::Values(Interference{"TemporaryRemoved", true, &onceOnly<&removeTheTemporary>},
                      Interference{"TemporaryLocked", true, &onceOnly<&lockTheTemporaryForGood>},
                      Interference{"FolderRemoved", false, &onceOnly<&removeTheFolder>}),
    [](const auto &info) { return std::string(info.param.name); });

// How the lock on a named temporary can come out. Only "taken" is another runner's clean-up
// at work on the file: a new name is tried. Where locks fail for any other reason (a file
// system without them) the dump is written all the same. Either way the one complete dump is
// all that stays.
struct LockOutcome
{
    const char *name;
    int failure;                    // the lock's errno; 0: the real lock
    void (*act)(const char *path);  // done to the first temporary before it is locked
};

void PrintTo(const LockOutcome &c, std::ostream *os)
{
    *os << c.name;
}

class CrashSignalHandlerLock : public CrashSignalHandlerTest,
                               public ::testing::WithParamInterface<LockOutcome>
{
};

TEST_P(CrashSignalHandlerLock, LeavesOneCompleteDumpAndNoTemporary)
{
    const LockOutcome &c = GetParam();
    const std::string folder = subfolder(std::string("lock-") + c.name);
    crashWritingADump(folder, true, c.act, c.failure);
    const std::set<std::string> entries = entriesOf(folder);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(isDumpName(*entries.begin())) << *entries.begin();
}

INSTANTIATE_TEST_SUITE_P(Table, CrashSignalHandlerLock,
                         ::testing::Values(LockOutcome{"Taken", 0,
                                                       &onceOnly<&lockTheTemporaryForGood>},
                                           LockOutcome{"NotAvailable", ENOLCK, nullptr},
                                           LockOutcome{"NotSupported", EOPNOTSUPP, nullptr},
                                           LockOutcome{"OtherError", EIO, nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(CrashSignalHandlerRoutes, WriterThatFaultsLeavesNoDumpAndTheCleanUpOnlyAbandonedTemporaries)
{
    const std::string folder = sub("faulting-writer");
    // A fault on the handler's own thread is not caught: the process ends at once.
    EXPECT_EXIT(
        {
            CrashSignalHandler::useNamedTemporariesForTesting(named());
            auto handler = installWith(&faultingWriter, &reportingCallback<true>, wide(folder));
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // An unnamed file goes with its process; a named temporary stays, no longer locked.
    const std::set<std::string> left = entriesOf(folder);
    ASSERT_EQ(left.size(), named() ? 1u : 0u);
    if (named()) {
        EXPECT_TRUE(::testing::internal::RE::FullMatch(
            *left.begin(), ::testing::internal::RE(std::string(kUuidPattern) + "\\.dmp\\.tmp")))
            << *left.begin();
    }

    // Beside it: one a live writer holds, and files that are not temporaries of dumps.
    const std::string held = folder + "/0b7e33a2-5c1d-4e8f-9a6b-3d2c1b0a9f8e.dmp.tmp";
    const int holder = ::open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    for (const char *other :
         {"/notes.tmp", "/short.dmp.tmp", "/0b7e33a2-5c1d-4e8f-9a6b-3d2c1b0a9f8e.dmp"}) {
        QFile file(QString::fromStdString(folder + other));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    EXPECT_EQ(CrashSignalHandler::removeAbandonedTemporaries(folder), named() ? 1 : 0);
    EXPECT_EQ(entriesOf(folder),
              (std::set<std::string>{"0b7e33a2-5c1d-4e8f-9a6b-3d2c1b0a9f8e.dmp",
                                     "0b7e33a2-5c1d-4e8f-9a6b-3d2c1b0a9f8e.dmp.tmp", "notes.tmp",
                                     "short.dmp.tmp"}));
    ::close(holder);
    // Its writer gone, the held one goes too.
    EXPECT_EQ(CrashSignalHandler::removeAbandonedTemporaries(folder), 1);
    EXPECT_EQ(entriesOf(folder).count("0b7e33a2-5c1d-4e8f-9a6b-3d2c1b0a9f8e.dmp.tmp"), 0u);
}

// Where locks work as NFS gives them, an exclusive lock needs a descriptor open for writing: a
// clean-up that asked for one on a read-only descriptor never got it, and each writer that died
// half-way left its temporary there for good. One that a live writer holds still stays, as it
// was.
TEST_F(CrashSignalHandlerTest, CleanUpUnderNfsLockRulesRemovesAnAbandonedTemporaryAndKeepsAHeldOne)
{
    const std::string folder = subfolder("nfs-lock-rules");
    const std::string abandoned = "5d0f2c1e-7a3b-4c6d-8e9f-0a1b2c3d4e5f.dmp.tmp";
    const std::string held = "0b7e33a2-5c1d-4e8f-9a6b-3d2c1b0a9f8e.dmp.tmp";
    for (const std::string &name : {abandoned, held}) {
        QFile file(QString::fromStdString(folder + "/" + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write("MDMP"), 4);
    }
    const platform::ScopedFd writer(::open((folder + "/" + held).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.isValid());
    ASSERT_EQ(::flock(writer.get(), LOCK_EX | LOCK_NB), 0);

    CrashSignalHandler::useNfsLockRulesForTesting(true);
    const int removed = CrashSignalHandler::removeAbandonedTemporaries(folder);
    CrashSignalHandler::useNfsLockRulesForTesting(false);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(entriesOf(folder), std::set<std::string>{held});
    EXPECT_EQ(QFileInfo(QString::fromStdString(folder + "/" + held)).size(), 4);
}

TEST(CrashArgumentArea, LiesAboveTheMainThreadsFramesAndBelowEverythingTheKernelPutThere)
{
    // Tests run on the main thread: this frame is below the block.
    int local = 0;
    const std::uint64_t start = CrashSignalHandler::argumentAreaStart();
    ASSERT_NE(start, 0u);
    EXPECT_GT(start, reinterpret_cast<std::uint64_t>(&local));
    for (const unsigned long type : {AT_RANDOM, AT_EXECFN, AT_PLATFORM}) {
        const std::uint64_t pointer = getauxval(type);
        if (pointer != 0) {
            EXPECT_LE(start, pointer) << type;
        }
    }
    // Every environment string the kernel placed there (setenv puts new ones elsewhere).
    const std::uint64_t random = getauxval(AT_RANDOM);
    int placedByTheKernel = 0;
    for (char **entry = environ; *entry; ++entry) {
        const auto address = reinterpret_cast<std::uint64_t>(*entry);
        if (address > random && address - random < 4 * 1024 * 1024) {
            EXPECT_LT(start, address);
            ++placedByTheKernel;
        }
    }
    EXPECT_GT(placedByTheKernel, 0);
}

// When this program began to run its own code: the process started before.
const std::time_t s_programBegan = std::time(nullptr);

TEST(CrashProcessFacts, AreTheMachinesOnlineProcessorsWhateverTheAffinityAndThisProcesssStart)
{
    cpu_set_t previous;
    ASSERT_EQ(sched_getaffinity(0, sizeof(previous), &previous), 0);
    pinToOneProcessor();
    const CrashSignalHandler::ProcessFacts facts = CrashSignalHandler::processFacts();
    sched_setaffinity(0, sizeof(previous), &previous);

    EXPECT_EQ(facts.onlineProcessors, kernelsOnlineCount());
    EXPECT_LE(facts.startTime, static_cast<std::uint64_t>(s_programBegan));
    // Not the boot time nor a count of ticks: well within a minute before this program ran.
    EXPECT_LT(static_cast<std::uint64_t>(s_programBegan) - facts.startTime, 60u);
}

TEST_F(CrashSignalHandlerTest, EmptyFolderWritesIntoTheCurrentFolder)
{
    EXPECT_EXIT(
        {
            if (chdir(folder().c_str()) != 0) {
                _exit(2);
            }
            auto handler = installWith(&lineWriter, &reportingCallback<true>, L"");
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "folder= id=.* succeeded=1 .*file=signal 11");
}

TEST_F(CrashSignalHandlerTest, StackOverflowIsCaughtOnTheAlternateStack)
{
    EXPECT_EXIT(
        {
            auto handler = installWith(&lineWriter, &reportingCallback<true>, wideFolder());
            // Recursion that the compiler cannot turn into a loop.
            struct Recurse
            {
                static int down(volatile char *previous)
                {
                    if (!s_keepRecursing) {
                        return 0;
                    }
                    volatile char frame[1024];
                    frame[0] = previous ? previous[0] : 1;
                    return down(frame) + frame[1];
                }
            };
            Recurse::down(nullptr);
        },
        ::testing::KilledBySignal(SIGSEGV), "succeeded=1 .*crash=11");
}

__attribute__((noinline)) int recurseWithoutEnd(volatile char *previous)
{
    if (!s_keepRecursing) {
        return 0;
    }
    volatile char frame[1024];
    frame[0] = previous ? previous[0] : 1;
    return recurseWithoutEnd(frame) + frame[1];
}

void *overflowThisThread(void *)
{
    recurseWithoutEnd(nullptr);
    return nullptr;
}

TEST_F(CrashSignalHandlerTest, StackOverflowOnAThreadStartedWithItsSignalStackIsCaught)
{
    EXPECT_EXIT(
        {
            auto handler = installWith(&lineWriter, &reportingCallback<true>, wideFolder());
            pthread_t thread;
            if (platform::startThreadWithSignalStack(&thread, nullptr, &overflowThisThread,
                                                     nullptr) != 0) {
                _exit(2);
            }
            pthread_join(thread, nullptr);
        },
        ::testing::KilledBySignal(SIGSEGV), "succeeded=1 .*crash=11 .*thread other");
}

sigset_t maskOfThisThread()
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

TEST(CaughtSignalsBlocked, BlocksTheCaughtSignalsWhileItExistsThenPutsBackTheMaskAsItWas)
{
    // One of them blocked already, as a caller may have it: it stays blocked afterwards.
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &bus, &before), 0);
    sigset_t during;
    {
        const CrashSignalHandler::CaughtSignalsBlocked blocked;
        during = maskOfThisThread();
    }
    const sigset_t after = maskOfThisThread();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    for (int signo : CrashSignalHandler::kCaughtSignals) {
        EXPECT_EQ(sigismember(&during, signo), 1) << signo;
        EXPECT_EQ(sigismember(&after, signo), signo == SIGBUS ? 1 : 0) << signo;
    }
    EXPECT_EQ(sigismember(&during, SIGTRAP), 0);
}

}  // namespace
