/*
 * Declares the logging interface a component writes through: one pure virtual method per severity,
 * each given the caller's source file, function, line and message text.
 */
#pragma once

#include <QString>

// What a component may do to log. Texts are NUL-terminated and never null ("" when missing).
class IDravikLogger
{
public:
    virtual ~IDravikLogger() = default;
    virtual void logDebug(const char *sourceFile, const char *function, int line,
                          const QString &message) = 0;
    virtual void logInfo(const char *sourceFile, const char *function, int line,
                         const QString &message) = 0;
    virtual void logWarning(const char *sourceFile, const char *function, int line,
                            const QString &message) = 0;
    virtual void logError(const char *sourceFile, const char *function, int line,
                          const QString &message) = 0;
    // The runner's Qt message handler sends only Qt fatal messages here; Qt critical messages go
    // to logError.
    virtual void logCritical(const char *sourceFile, const char *function, int line,
                             const QString &message) = 0;
};
