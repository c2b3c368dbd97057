#pragma once

#include <ostream>

#include <QList>
#include <QMutex>
#include <QString>
#include <QtMessageHandler>

namespace testsupport {

struct CapturedMessage
{
    QtMsgType type;
    QString file;      // the Qt message context's file, "" when null
    QString function;  // likewise
    int line;
    QString text;
};

// Collects every Qt message while it lives (any thread), restoring the previous handler after.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<CapturedMessage> messages() const;
    QStringList texts() const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text);

    mutable QMutex m_mutex;
    QList<CapturedMessage> m_messages;
    QtMessageHandler m_previous = nullptr;
};

// The 1-based line of `sourcePath` that holds `needle`; fails the test when there is none or
// more than one. Lets a test compare whole log lines without hard-coding line numbers.
int sourceLineOf(const char *sourcePath, const QString &needle);

// "[" tag ":" function ":" line "] " followed by `parts`, built independently of the product's
// own helper so a test can compare a whole line.
QString expectedLine(const QString &tag, const QString &function, int line, const QString &parts);

}  // namespace testsupport

// Readable QString values in test failure messages.
void PrintTo(const QString &text, std::ostream *os);
