#pragma once

#include <memory>

#include <QString>

#include "Foundation/Platform/CrashContext.h"

namespace platform {
class CrashSignalHandler;
}

// Owns the process's exception handler for one dump folder: constructing it installs the
// handler for the whole process, destroying it removes the handler and restores the ones
// installed before. Every crash in between writes "<folder>/<uuid>.dmp" and reaches
// onMinidumpWritten. At most one exists at a time; a second one reports "m_exceptionHandler"
// and catches nothing.
class ExceptionHandlerImpl
{
public:
    explicit ExceptionHandlerImpl(const QString &dumpFolder);
    ~ExceptionHandlerImpl();
    ExceptionHandlerImpl(const ExceptionHandlerImpl &) = delete;
    ExceptionHandlerImpl &operator=(const ExceptionHandlerImpl &) = delete;

    QString dumpFolder() const;
    // Removes what dumps that failed half-way left in the folder (their temporaries); one that
    // another process is still writing stays.
    void removeUnfinishedDumps() const;
    // True when the handler is in place.
    bool isActive() const;

private:
    std::unique_ptr<platform::CrashSignalHandler> m_exceptionHandler;
    QString m_dumpFolder;
};

// The minidump callback, on the exception handler's thread: hands the dump's outcome to the
// client. True when the crash is handled; false without a client (the end of the process).
// `context`, `exceptionInfo` and `assertion` are not used.
bool onMinidumpWritten(const wchar_t *dumpFolder, const wchar_t *minidumpId, void *context,
                       const platform::CrashContext *exceptionInfo, const void *assertion,
                       bool succeeded);
