#include "Foundation/BreakPadSDK/BreakPadClient.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QStandardPaths>

#include <string>
#include <vector>

#include "Base/Core/Common/Assert/AAssert.h"
#include "Base/Core/Common/CorvaneLog.h"
#include "Base/Core/Common/SingletonDefine.h"
#include "Component/DataManagement/FileManager/FileManager.h"
#include "Foundation/BreakPadSDK/CrashHandlerThread.h"
#include "Foundation/BreakPadSDK/ExceptionHandlerImpl.h"
#include "Foundation/Platform/CrashSignalHandler.h"
#include "Foundation/Platform/OwnerOnlyFolder.h"

namespace {

std::atomic<void (*)()> s_whileInstallingForTesting{nullptr};

// Thread objects whose thread outlived its last wait. Held here rather than dropped, so they
// stay reachable for the rest of the process: they are never destroyed while running, and the
// list itself is never destroyed either, since exit may come while such a thread still runs.
QList<CrashHandlerThread *> &abandonedThreads()
{
    static auto *threads = new QList<CrashHandlerThread *>();
    return *threads;
}

}  // namespace

BreakPadClient::BreakPadClient() : m_installed(false), m_crashed(false) {}

BreakPadClient::~BreakPadClient()
{
    if (m_installed.load() && !m_crashed.load()) {
        cvWarning() << "Breakpad is still installed while destructing BreakPadClient. This is not "
                       "the recommended configuration.";
        uninstall();
    }
    // The exception handler goes before the thread it reports to.
    m_handlerImpl.reset();
    disposeThread();
}

BreakPadClient *BreakPadClient::instance()
{
    static qint64 s_singletonId = -1;
    return SingletonHelper::instanceOf<BreakPadClient>(s_singletonId,
                                                       &SingletonHelper::processInstance);
}

void BreakPadClient::install(const QString &folder, Callback callback)
{
    if (isInstalled()) {
        A_ASSERT(!isInstalled());
        return;
    }
    QString dumpFolder = folder;
    A_ASSERT(!dumpFolder.isEmpty());
    if (QDir::isRelativePath(dumpFolder)) {
        dumpFolder =
            QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::TempLocation) +
                            QStringLiteral("/") + dumpFolder);
    }
    A_ASSERT(QDir::isAbsolutePath(dumpFolder));
    // Dumps hold the process's memory: whatever the shared helper makes (and logs) here is for
    // the owner alone, from the moment it exists.
    const std::string encodedFolder = QFile::encodeName(dumpFolder).toStdString();
    const std::vector<std::string> made = platform::missingFolders(encodedFolder);
    {
        const platform::OwnerOnlyUmask ownerOnly;
        FileManager::makeSureFolderExists(dumpFolder);
    }
    platform::restrictToOwner(made);

    m_callback = std::move(callback);
    disposeThread();
    m_thread = std::make_unique<CrashHandlerThread>();
    m_handlerImpl.reset();
    {
        // The thread has them blocked from its first instruction, not only once run() begins.
        // Here they wait until the client is whole: the thread running and the client installed
        // before the exception handler, so that a crash it catches, on any thread, is reported.
        const platform::CrashSignalHandler::CaughtSignalsBlocked blocked;
        m_thread->start();
        m_installed.store(true);
        m_handlerImpl = std::make_unique<ExceptionHandlerImpl>(dumpFolder);
        if (void (*hook)() = s_whileInstallingForTesting.load()) {
            hook();
        }
    }
}

void BreakPadClient::setWhileInstallingForTesting(void (*hook)())
{
    s_whileInstallingForTesting.store(hook);
}

bool BreakPadClient::isInstalled() const
{
    return m_installed.load();
}

bool BreakPadClient::handleCrash(const DumpInfo &info)
{
    if (!isInstalled()) {
        A_ASSERT(isInstalled());
        return false;
    }
    m_crashed.store(true);
    if (!m_thread) {
        return true;
    }
    m_thread->postCrash(info, m_callback);
    return true;
}

void BreakPadClient::uninstall()
{
    if (!isInstalled()) {
        A_ASSERT(isInstalled());
        return;
    }
    const QString folder = m_handlerImpl ? m_handlerImpl->dumpFolder() : QString();
    if (m_handlerImpl) {
        m_handlerImpl->removeUnfinishedDumps();
    }
    if (!folder.isEmpty() && QDir(folder).isEmpty()) {
        const bool removed = QDir().rmdir(folder);
        cvDebug() << "Removed" << folder << "as the program is exiting normally." << removed;
    }
    m_handlerImpl.reset();
    if (m_thread) {
        if (m_crashed.load()) {
            m_thread->exitInterrupted();
        } else {
            m_thread->postExit();
        }
    }
    disposeThread();
    m_crashed.store(false);
    m_installed.store(false);
}

QString BreakPadClient::dumpFilePath(const DumpInfo &info)
{
    if (!info.dumpFolder || !info.minidumpId) {
        return QString();
    }
    const QString name =
        FileManager::joinSuffix(QString::fromWCharArray(info.minidumpId), QStringLiteral("dmp"));
    return FileManager::joinPath(QString::fromWCharArray(info.dumpFolder), name);
}

bool BreakPadClient::createDumpFolder(const QString &folder)
{
    return platform::makeOwnerOnlyFolders(QFile::encodeName(folder).toStdString());
}

void BreakPadClient::disposeThread()
{
    if (m_thread && m_thread->isRunning()) {
        abandonedThreads().append(m_thread.release());
        return;
    }
    m_thread.reset();
}
