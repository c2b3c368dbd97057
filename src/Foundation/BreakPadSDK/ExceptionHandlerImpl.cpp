/*
 * Wraps a platform crash signal handler bound to one dump folder. The constructor checks the
 * folder, then installs the handler with minidump::writeMinidump as the dump writer and
 * onMinidumpWritten as the completion callback, and keeps ownership of it. onMinidumpWritten packs
 * the writer's outcome into a DumpInfo and forwards it to the BreakPadClient singleton.
 */
#include "Foundation/BreakPadSDK/ExceptionHandlerImpl.h"

#include <QDir>
#include <QFile>

#include "Base/Core/Common/Assert/AAssert.h"
#include "Foundation/BreakPadSDK/BreakPadClient.h"
#include "Foundation/BreakPadSDK/minidump/MinidumpWriter.h"
#include "Foundation/Platform/CrashSignalHandler.h"

ExceptionHandlerImpl::ExceptionHandlerImpl(const QString &dumpFolder)
    : m_exceptionHandler(nullptr), m_dumpFolder(dumpFolder)
{
    // A_ASSERT only reports. The tests show that an empty or relative folder still gets a handler,
    // and both failed checks are logged in this order.
    A_ASSERT(!m_dumpFolder.isEmpty());
    A_ASSERT(QDir::isAbsolutePath(m_dumpFolder));
    // The context argument is null: onMinidumpWritten ignores it and finds its client through
    // BreakPadClient::instance() instead.
    m_exceptionHandler = platform::CrashSignalHandler::install(
        m_dumpFolder.toStdWString(), &minidump::writeMinidump, &onMinidumpWritten, nullptr);
    A_ASSERT(m_exceptionHandler);
}

ExceptionHandlerImpl::~ExceptionHandlerImpl() = default;

QString ExceptionHandlerImpl::dumpFolder() const
{
    return m_dumpFolder;
}

void ExceptionHandlerImpl::removeUnfinishedDumps() const
{
    // The folder is converted to the local 8-bit file-name encoding here, while install above
    // takes a wide string.
    platform::CrashSignalHandler::removeAbandonedTemporaries(
        QFile::encodeName(m_dumpFolder).toStdString());
}

bool ExceptionHandlerImpl::isActive() const
{
    return m_exceptionHandler != nullptr;
}

bool onMinidumpWritten(const wchar_t *dumpFolder, const wchar_t *minidumpId, void *context,
                       const platform::CrashContext *exceptionInfo, const void *assertion,
                       bool succeeded)
{
    Q_UNUSED(context);
    Q_UNUSED(exceptionInfo);
    Q_UNUSED(assertion);
    const DumpInfo info{succeeded, dumpFolder, minidumpId};
    BreakPadClient *client = BreakPadClient::instance();
    // With a client present, the result is whatever handleCrash returns for this DumpInfo.
    if (!client) {
        return false;
    }
    return client->handleCrash(info);
}
