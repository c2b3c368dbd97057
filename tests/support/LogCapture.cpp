/*
 * Routes every Qt message into a list while a LogCapture lives. The static handler finds its
 * target through one file-level pointer, so only the most recently constructed capture receives
 * messages. The handler appends under a mutex, so messages() and clear() can run while other
 * threads still log. sourceLineOf and expectedLine let a test rebuild the exact log line it
 * expects: the first finds the line number of a unique piece of source text, and the second
 * formats tag, function, line and text.
 */
#include "LogCapture.h"

#include <QDir>
#include <QFile>
#include <QTextStream>
#include <QThread>

#include <gtest/gtest.h>

namespace testsupport {

namespace {
LogCapture *g_active = nullptr;
}

LogCapture::LogCapture()
{
    // Set before the handler is installed, so no message that arrives after installation finds the
    // pointer null.
    g_active = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    // The earlier handler is restored before the pointer is cleared, so later messages go to that
    // handler instead of being dropped here.
    qInstallMessageHandler(m_previous);
    g_active = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    LogCapture *self = g_active;
    if (!self) {
        return;
    }
    QMutexLocker locker(&self->m_mutex);
    self->m_messages.append({type, QString::fromUtf8(context.file ? context.file : ""),
                             QString::fromUtf8(context.function ? context.function : ""),
                             context.line, text});
}

QList<CapturedMessage> LogCapture::messages() const
{
    QMutexLocker locker(&m_mutex);
    return m_messages;
}

QStringList LogCapture::texts() const
{
    QStringList out;
    // The list is copied under the lock by messages(), and the texts are then collected without
    // holding the lock.
    for (const CapturedMessage &m : messages()) {
        out.append(m.text);
    }
    return out;
}

void LogCapture::clear()
{
    QMutexLocker locker(&m_mutex);
    m_messages.clear();
}

int sourceLineOf(const char *sourcePath, const QString &needle)
{
    // __FILE__ is relative to the build folder when a compiler cache rewrote the paths.
    QFile file(QDir(QStringLiteral(CORVANE_BUILD_DIR)).filePath(QString::fromUtf8(sourcePath)));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ADD_FAILURE() << "cannot read " << sourcePath;
        return -1;
    }
    QTextStream in(&file);
    int number = 0;
    int found = -1;
    while (!in.atEnd()) {
        ++number;
        const QString text = in.readLine();
        // The test's own lookup call names the needle too.
        if (text.contains(needle) && !text.contains(QLatin1String("sourceLineOf"))) {
            if (found != -1) {
                ADD_FAILURE() << "\"" << needle.toStdString() << "\" occurs more than once in "
                              << sourcePath;
            }
            found = number;
        }
    }
    if (found == -1) {
        ADD_FAILURE() << "\"" << needle.toStdString() << "\" not found in " << sourcePath;
    }
    return found;
}

QString expectedLine(const QString &tag, const QString &function, int line, const QString &parts)
{
    return QStringLiteral("[%1:%2:%3] %4").arg(tag, function, QString::number(line), parts);
}

}  // namespace testsupport

void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
