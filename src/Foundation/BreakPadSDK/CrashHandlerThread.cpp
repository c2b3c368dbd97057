#include "Foundation/BreakPadSDK/CrashHandlerThread.h"

#include <pthread.h>

#include <atomic>
#include <csignal>

#include "Base/Core/Common/CorvaneLog.h"
#include "Foundation/Platform/CrashSignalHandler.h"
#include "Foundation/Platform/SignalStack.h"

namespace {
std::atomic<int> s_testWaitTimeoutMs{0};
}

CrashHandlerThread::CrashHandlerThread(QObject *parent) : QThread(parent) {}

CrashHandlerThread::~CrashHandlerThread() = default;

void CrashHandlerThread::setWaitTimeoutForTesting(int milliseconds)
{
    s_testWaitTimeoutMs.store(milliseconds);
}

void CrashHandlerThread::run()
{
    // A signal sent to the process must reach a thread that can wait for its dump; this one
    // is what that wait is for.
    platform::CrashSignalHandler::blockCaughtSignalsOnThisThread();
    // The callback writes the crash report: when nobody reads it any more, that write must
    // fail quietly here rather than end the process before the callback has.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
    // Other signals still land here: the crash capture's, and any sent to the process. Without
    // room for their frame (this thread deep in its stack) the kernel would end the process.
    const platform::SignalStack signalStack;
    if (isInterruptionRequested()) {
        return;
    }
    std::variant<ExitRequest, CrashEvent> event;
    {
        QMutexLocker locker(&m_mutex);
        // Checked before every wait, so a post that came before the thread got here counts.
        for (;;) {
            if (m_event) {
                event = *m_event;
                break;
            }
            if (isInterruptionRequested()) {
                return;
            }
            m_condition.wait(&m_mutex);
        }
    }
    auto *crash = std::get_if<CrashEvent>(&event);
    if (!crash) {
        return;
    }
    // Emitted when this scope ends, after the callback: a callback that ends the process
    // leaves no line behind.
    QDebug line =
        cvDebug() << "Crash happend. Dump generated?" << crash->info.succeeded << "dump folder"
                  << (crash->info.dumpFolder ? QString::fromWCharArray(crash->info.dumpFolder)
                                             : QString())
                  << "dump id"
                  << (crash->info.minidumpId ? QString::fromWCharArray(crash->info.minidumpId)
                                             : QString());
    const QString path = BreakPadClient::dumpFilePath(crash->info);
    if (crash->callback) {
        crash->callback(crash->info.succeeded, path);
    }
}

void CrashHandlerThread::postCrash(const DumpInfo &info,
                                   std::function<void(bool, QString)> callback)
{
    {
        QMutexLocker locker(&m_mutex);
        m_event = CrashEvent{info, std::move(callback)};
    }
    wakeAndWait();
}

void CrashHandlerThread::postExit()
{
    {
        QMutexLocker locker(&m_mutex);
        m_event = ExitRequest{};
    }
    wakeAndWait();
}

void CrashHandlerThread::exitInterrupted()
{
    cvWarning() << "exitInterrupted should only be called in abnormal situation!";
    {
        QMutexLocker locker(&m_mutex);
        requestInterruption();
    }
    wakeAndWait();
}

bool CrashHandlerThread::wakeAndWait()
{
    m_condition.wakeAll();
    if (!isRunning()) {
        return false;
    }
    const int testTimeout = s_testWaitTimeoutMs.load();
    return wait(QDeadlineTimer(testTimeout > 0 ? testTimeout : kWaitTimeoutMs));
}
