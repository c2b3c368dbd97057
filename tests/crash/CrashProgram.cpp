// Starts up the way the runner does as far as crash reporting goes (organisation and
// application names, then setupBreakpad), then fails in the way its argument names:
//   null-write | abort | pure-virtual | outside-signal | exit
//   | thread-stack-overflow | ort-worker-stack-overflow
// "outside-signal" writes "ready" and waits for a signal from another process; "exit" ends
// normally with code 1, as a start without a session identifier does.
// A second argument "hold-dump" (or "hold-named-dump", which writes the dump the way file
// systems without unnamed files do) holds the first dump file as soon as it exists: the
// program writes "dump file made" and writes on only once a byte (or the end) arrives on its
// standard input. "hold-report" holds the report step the same way, before its line, and cuts
// the wait for that step to kHeldReportWaitMs: as a crashed thread that holds the allocator, or
// a stalled standard error, would hold it past its wait.
// A third argument names a shared-memory object ("/" first) that the program creates and holds
// before it fails, listed for removal on a crash as the runner lists its session's.
// Termination signals are caught as the runner catches them once it holds its channel: the
// first is recorded, a second ends the program at once, unless a crash is being handled.
// "thread-stack-overflow" overflows the stack of a thread started the way ours are;
// "ort-worker-stack-overflow" runs a session made with the backend's session options, whose
// kernel overflows the stack of one of the runtime's worker threads. Should that kernel find no
// worker thread, the program says so and ends with code 1.
// The modes that crash with other threads about write "threads:" and the ids of every thread
// alive just before the crash (read on the thread that is about to crash), and "silent:" and
// the id of a thread that keeps every signal blocked, when there is one:
//   null-write-among-threads  the main thread fails while a thread of ours waits
//   worker-null-write-mid-run  a worker of the runtime fails while the main thread waits in
//                              the run that gave it the work
//   null-write-ptrace-refused  as null-write-among-threads, under a seccomp filter that refuses
//                              ptrace to every thread, as sandboxes do
//   null-write-beside-silent-thread  as null-write-among-threads, with a silent thread too
//   null-write-beside-deep-thread  as null-write-among-threads, with a thread of ours that waits
//                                  with under 1 KiB of its stack left, "deep:" and its id
// "raise-while-installing" raises SIGSEGV inside the crash client's installation, while it keeps
// the crash signals blocked: the signal comes through as the installation ends.
// "thread-stack-overflow" writes "threads:" too, from the thread that overflows.

#include <dirent.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <QCoreApplication>
#include <QStandardPaths>

#include "Base/Core/Common/CorvaneLog.h"
#include "Component/Service/MLService/MLOnnxUtils.h"
#include "Component/Service/MLService/TessalSynth/TessalInferenceOnnxBackend.h"
#include "Foundation/BreakPadSDK/BreakPadClient.h"
#include "Foundation/BreakPadSDK/CrashHandlerThread.h"
#include "Foundation/Platform/CrashSignalHandler.h"
#include "Foundation/Platform/ShmLease.h"
#include "Foundation/Platform/ShmUnlinkList.h"
#include "Foundation/Platform/SignalStack.h"
#include "Foundation/Platform/TerminationSignals.h"
#include "Foundation/Platform/WriteAll.h"
#include "OnWorkersOp.h"

namespace {

// The wait for a held report step: far shorter than the real one, to keep the tests quick.
constexpr int kHeldReportWaitMs = 200;

bool s_holdReport = false;

// Straight to the descriptor: the crashed thread may hold the stdio lock.
void writeToStandardError(const QByteArray &text)
{
    platform::writeAll(STDERR_FILENO, text.constData(), static_cast<std::size_t>(text.size()));
}

// Until a byte (or the end) arrives on standard input.
void waitForStandardInput()
{
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
}

void setupBreakpad()
{
    const QString crashFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                                QStringLiteral("/Crash");
    BreakPadClient::createDumpFolder(crashFolder);
    auto onCrashDumpFinished = [](bool succeeded, QString dumpFile) {
        if (s_holdReport) {
            waitForStandardInput();
        }
        if (succeeded) {
            writeToStandardError("[Corvane] Crash dump generated: " + dumpFile.toUtf8() + "\n");
        } else {
            writeToStandardError("[Corvane] Crash occurred but dump generation failed\n");
        }
        platform::ShmUnlinkList::unlinkAll();
        _exit(3);
    };
    platform::CrashSignalHandler::setEndAction([] { platform::ShmUnlinkList::unlinkAll(); });
    if (BreakPadClient *client = BreakPadClient::instance()) {
        client->install(crashFolder, onCrashDumpFinished);
    }
    cvLogAs(info, "`anonymous-namespace'::setupBreakpad")
        << "Breakpad initialized, crash dumps will be saved to:" << crashFolder;
}

// Runs on the dump thread while the crashed thread waits: nothing but system calls.
void holdTheFirstDumpFile(const char *)
{
    static std::atomic<bool> held{false};
    if (held.exchange(true)) {
        return;
    }
    static constexpr char kMade[] = "dump file made\n";
    platform::writeAll(STDERR_FILENO, kMade, sizeof(kMade) - 1);
    waitForStandardInput();
}

// "threads:" and the id of every thread of the process now.
void announceThreads()
{
    QByteArray line = "threads:";
    if (DIR *tasks = ::opendir("/proc/self/task")) {
        while (const dirent *entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                line += ' ' + QByteArray(entry->d_name);
            }
        }
        ::closedir(tasks);
    }
    writeToStandardError(line + "\n");
}

pid_t currentTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void *waitForever(void *)
{
    for (;;) {
        pause();
    }
    return nullptr;
}

std::atomic<pid_t> s_silentThread{0};

void *waitForeverWithEverySignalBlocked(void *)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    s_silentThread.store(currentTid());
    for (;;) {
        pause();
    }
    return nullptr;
}

std::atomic<pid_t> s_deepThread{0};
volatile int s_deepThreadWaits = 0;
// Less than the kernel's frame for a signal, with this machine's register state, needs.
constexpr std::size_t kDeepThreadBytesLeft = 768;

// Moves its stack pointer to kDeepThreadBytesLeft above its stack's end and waits there, in a
// loop that makes no call (the sanitizer build would add some to a plain frame); never returns.
void *waitDeepInItsStack(void *)
{
    pthread_attr_t attributes;
    void *low = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0 ||
        pthread_attr_getstack(&attributes, &low, &size) != 0) {
        writeToStandardError("cannot read the thread's stack\n");
        _exit(1);
    }
    pthread_attr_destroy(&attributes);
    s_deepThread.store(currentTid());
    // The reported stack starts above its guard page.
    const std::uintptr_t deep = reinterpret_cast<std::uintptr_t>(low) + kDeepThreadBytesLeft;
    asm volatile(
        "mov %1, %%rsp\n"
        "movl $1, %0\n"
        "1: pause\n"
        "jmp 1b\n"
        : "=m"(s_deepThreadWaits)
        : "r"(deep));
    __builtin_unreachable();
}

// A thread that waits as threads do between jobs; ours have their signal stack.
void startIdleThread(void *(*body)(void *))
{
    pthread_t thread;
    if (platform::startThreadWithSignalStack(&thread, nullptr, body, nullptr) != 0) {
        writeToStandardError("cannot start a thread\n");
        _exit(1);
    }
    pthread_detach(thread);
}

// Every ptrace call of every thread fails with EPERM from now on.
bool refusePtrace()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ptrace, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
        return false;
    }
    // Without the filter this would fail for another reason (ESRCH: not our tracee).
    errno = 0;
    return ::ptrace(PTRACE_PEEKDATA, ::getppid(), nullptr, nullptr) == -1 && errno == EPERM;
}

}  // namespace

// The functions below must keep their frames: the tests look for their names in the dump.
// They live in a named namespace so that no type is private to this file, which would let the
// optimiser prove the pure virtual call away.
namespace crashprogram {

// The sanitizer build would report the store and exit before the fault this is about.
__attribute__((noinline, no_sanitize("undefined"))) void crashByNullWrite(volatile int *target)
{
    *target = 42;
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void crashByAbort()
{
    std::abort();
}

class PureVirtualBase
{
public:
    // By now the object is a PureVirtualBase again; the volatile copy keeps the compiler from
    // resolving the call at build time.
    virtual ~PureVirtualBase()
    {
        PureVirtualBase *volatile self = this;
        self->run();
    }
    virtual void run() = 0;
};

class PureVirtualDerived : public PureVirtualBase
{
public:
    void run() override {}
};

__attribute__((noinline)) void crashByPureVirtualCall()
{
    PureVirtualBase *object = new PureVirtualDerived;
    delete object;
}

__attribute__((noinline)) void waitForOutsideSignal()
{
    writeToStandardError("ready\n");
    for (;;) {
        pause();
    }
}

volatile bool s_keepRecursing = true;

// Frames well below a guard page's size, so the overflow runs into the guard rather than past it.
__attribute__((noinline)) int recurseWithoutEnd(volatile char *previous)
{
    if (!s_keepRecursing) {
        return 0;
    }
    volatile char frame[2048];
    frame[0] = previous ? previous[0] : 1;
    return recurseWithoutEnd(frame) + frame[1];
}

__attribute__((noinline)) void *overflowWorkerStack(void *)
{
    announceThreads();
    recurseWithoutEnd(nullptr);
    return nullptr;
}

__attribute__((noinline)) void overflowOnOurOwnThread()
{
    pthread_t thread;
    if (platform::startThreadWithSignalStack(&thread, nullptr, &overflowWorkerStack, nullptr) ==
        0) {
        pthread_join(thread, nullptr);
    }
}

pid_t s_mainThread = 0;

// The kernel's work for one index: on a worker thread it overflows; on the thread that runs the
// session it waits for that crash, so the pool has to give the other index to a worker.
void overflowOnWorker(std::size_t, void *)
{
    if (static_cast<pid_t>(syscall(SYS_gettid)) != s_mainThread) {
        overflowWorkerStack(nullptr);
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

// Runs a kernel that calls `onWorker` on two of the runtime's threads, the calling one among
// them, with exactly the options the backend makes its sessions with (the environment's pools).
void runOnOnnxRuntimeWorkers(testsupport::OnWorkersOp::Callback onWorker)
{
    s_mainThread = currentTid();
    testsupport::OnWorkersOp op(onWorker, nullptr, 2);
    Ort::SessionOptions options = createSessionOptionsForPrecision(false);
    op.addTo(options);
    Ort::Session session = MLOnnxUtils::createSession(
        QStringLiteral(CORVANE_BROKEN_MODELS_DIR "/") + testsupport::OnWorkersOp::kModelFile,
        options);
    runInference(session, {NamedTensorData("x", TensorData{{1.0f}, {1}})}, false);
    writeToStandardError("no worker thread ran the kernel\n");
}

__attribute__((noinline)) void overflowOnOnnxRuntimeWorker()
{
    runOnOnnxRuntimeWorkers(&overflowOnWorker);
}

__attribute__((noinline)) void crashAmongThreads()
{
    startIdleThread(&waitForever);
    announceThreads();
    crashByNullWrite(nullptr);
}

__attribute__((noinline)) void crashBesideASilentThread()
{
    startIdleThread(&waitForever);
    startIdleThread(&waitForeverWithEverySignalBlocked);
    while (s_silentThread.load() == 0) {
        std::this_thread::yield();
    }
    writeToStandardError("silent: " + QByteArray::number(s_silentThread.load()) + "\n");
    announceThreads();
    crashByNullWrite(nullptr);
}

__attribute__((noinline)) void crashBesideADeepThread()
{
    startIdleThread(&waitForever);
    startIdleThread(&waitDeepInItsStack);
    while (s_deepThreadWaits == 0) {
        std::this_thread::yield();
    }
    writeToStandardError("deep: " + QByteArray::number(s_deepThread.load()) + "\n");
    announceThreads();
    crashByNullWrite(nullptr);
}

// On a worker: fails. On the thread that runs the session: waits for that, inside the run.
void nullWriteOnWorker(std::size_t, void *)
{
    if (currentTid() != s_mainThread) {
        announceThreads();
        crashByNullWrite(nullptr);
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

__attribute__((noinline)) void crashOnWorkerMidRun()
{
    runOnOnnxRuntimeWorkers(&nullWriteOnWorker);
}

}  // namespace crashprogram

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Varnholt"));
    QCoreApplication::setApplicationName(QStringLiteral("Corvane"));
    const char *hold = argc > 2 ? argv[2] : "";
    if (std::strcmp(hold, "hold-dump") == 0 || std::strcmp(hold, "hold-named-dump") == 0) {
        platform::CrashSignalHandler::useNamedTemporariesForTesting(
            std::strcmp(hold, "hold-named-dump") == 0);
        platform::CrashSignalHandler::setPauseBeforeWritingForTesting(&holdTheFirstDumpFile);
    } else if (std::strcmp(hold, "hold-report") == 0) {
        s_holdReport = true;
        CrashHandlerThread::setWaitTimeoutForTesting(kHeldReportWaitMs);
    }
    if (argc > 1 && std::strcmp(argv[1], "raise-while-installing") == 0) {
        BreakPadClient::setWhileInstallingForTesting([] { std::raise(SIGSEGV); });
    }
    setupBreakpad();
    // Never released: the crash must find it held, as the runner's session names are.
    static platform::ShmLease held;
    if (argc > 3) {
        platform::ShmFailure failure;
        held = platform::ShmLease::acquire(argv[3], platform::ShmLease::Mode::Create, &failure);
        if (!held.isValid()) {
            writeToStandardError("cannot hold " + QByteArray(argv[3]) + "\n");
            return 1;
        }
    }
    if (!platform::TerminationSignals::catchSignals()) {
        writeToStandardError("termination signals cannot be caught\n");
        return 1;
    }
    platform::TerminationSignals::setForcedEndAction([] { platform::ShmUnlinkList::unlinkAll(); });

    using namespace crashprogram;
    const char *mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "null-write") == 0) {
        crashByNullWrite(nullptr);
    } else if (std::strcmp(mode, "abort") == 0) {
        crashByAbort();
    } else if (std::strcmp(mode, "pure-virtual") == 0) {
        crashByPureVirtualCall();
    } else if (std::strcmp(mode, "outside-signal") == 0) {
        waitForOutsideSignal();
    } else if (std::strcmp(mode, "thread-stack-overflow") == 0) {
        overflowOnOurOwnThread();
    } else if (std::strcmp(mode, "ort-worker-stack-overflow") == 0) {
        overflowOnOnnxRuntimeWorker();
    } else if (std::strcmp(mode, "null-write-among-threads") == 0) {
        crashAmongThreads();
    } else if (std::strcmp(mode, "worker-null-write-mid-run") == 0) {
        crashOnWorkerMidRun();
    } else if (std::strcmp(mode, "null-write-ptrace-refused") == 0) {
        if (!refusePtrace()) {
            writeToStandardError("ptrace cannot be refused\n");
            return 1;
        }
        crashAmongThreads();
    } else if (std::strcmp(mode, "null-write-beside-silent-thread") == 0) {
        crashBesideASilentThread();
    } else if (std::strcmp(mode, "null-write-beside-deep-thread") == 0) {
        crashBesideADeepThread();
    }
    return 1;
}
