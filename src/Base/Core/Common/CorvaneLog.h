#pragma once

// The log-line form every subsystem writes:
//   "[" tag ":" function ":" line "] " then the parts, joined by single blanks,
// in the Qt debug stream's form (QString values quoted, 8-bit literals unquoted, numbers in
// decimal, booleans true/false). The tag is FileManager::sourceFileTag of the source path; the
// function text is the qualified name without return type or parameters, with an unnamed
// namespace written "`anonymous-namespace'".
//
// The Qt message context of these lines carries no file, function or line in any build type;
// only assertion reports (AAssert.h) fill it.
//
//   cvInfo() << "Session ID:" << sessionId;                 // function text derived
//   cvLogAs(warning, "zuv_ort_log") << message;              // function text given

#include <QByteArray>
#include <QDebug>
#include <QMessageLogger>

namespace CorvaneLog {

// The qualified function name from GCC's __PRETTY_FUNCTION__ text:
// "void corvane::CorvaneService::onPollIPC()" gives "corvane::CorvaneService::onPollIPC",
// "void {anonymous}::setupBreakpad()" gives "`anonymous-namespace'::setupBreakpad".
QByteArray qualifiedFunctionName(const char *prettyFunction);

// "[tag:function:line]"; the blank after it comes from the debug stream.
QByteArray linePrefix(const char *sourcePath, const char *function, int line);

// Writes the prefix unquoted and hands the stream back in its default (quoting) mode.
QDebug begin(QDebug stream, const char *sourcePath, const char *function, int line);

}  // namespace CorvaneLog

#define cvLogAs(level, functionText) \
    ::CorvaneLog::begin(QMessageLogger().level(), __FILE__, functionText, __LINE__)
#define cvFunctionText() ::CorvaneLog::qualifiedFunctionName(__PRETTY_FUNCTION__).constData()
#define cvDebug() cvLogAs(debug, cvFunctionText())
#define cvInfo() cvLogAs(info, cvFunctionText())
#define cvWarning() cvLogAs(warning, cvFunctionText())
#define cvCritical() cvLogAs(critical, cvFunctionText())
