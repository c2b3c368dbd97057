#include "Component/Service/MLService/Corvane/Adapters/DravikLoggerRunner.h"

#include <cstring>
#include <string>

#include <QDateTime>
#include <QMutexLocker>

#include "Base/Core/Common/CorvaneLog.h"
#include "Component/Service/MLService/Corvane/Adapters/DravikSlots.h"

namespace {

// The sequence at `s` (`n` > 0 bytes available): its length and whether it is well-formed. An
// ill-formed one spans its lead byte and the continuation bytes that were still acceptable
// (Unicode's "maximal subpart"), which one replacement character then stands for. Well-formed
// means no overlong forms, no surrogates and nothing above U+10FFFF.
struct Utf8Sequence
{
    size_t length;
    bool wellFormed;
};

Utf8Sequence nextSequence(const unsigned char *s, size_t n)
{
    const unsigned char b0 = s[0];
    if (b0 < 0x80) {
        return {1, true};
    }
    size_t expected = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        expected = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        expected = 3;
        low = b0 == 0xE0 ? 0xA0 : 0x80;
        high = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        expected = 4;
        low = b0 == 0xF0 ? 0x90 : 0x80;
        high = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {1, false};
    }
    // Only the second byte has a narrowed range; later ones are plain continuation bytes.
    size_t i = 1;
    while (i < expected && i < n && s[i] >= low && s[i] <= high) {
        low = 0x80;
        high = 0xBF;
        ++i;
    }
    return {i, i == expected};
}

// The text as well-formed UTF-8: unchanged when it already is, which is the usual case.
std::string toWellFormedUtf8(const char *text)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    const size_t size = std::strlen(text);
    std::string result;
    result.reserve(size);
    size_t i = 0;
    while (i < size) {
        const Utf8Sequence sequence = nextSequence(bytes + i, size - i);
        if (sequence.wellFormed) {
            result.append(text + i, sequence.length);
        } else {
            result.append("\xEF\xBF\xBD");
        }
        i += sequence.length;
    }
    return result;
}

}  // namespace

void DravikLoggerRunner::logDebug(const char *sourceFile, const char *function, int line,
                                  const QString &message)
{
    enqueueLog(corvane::LOG_DEBUG, sourceFile, function, line, message);
}

void DravikLoggerRunner::logInfo(const char *sourceFile, const char *function, int line,
                                 const QString &message)
{
    enqueueLog(corvane::LOG_INFO, sourceFile, function, line, message);
}

void DravikLoggerRunner::logWarning(const char *sourceFile, const char *function, int line,
                                    const QString &message)
{
    enqueueLog(corvane::LOG_WARNING, sourceFile, function, line, message);
}

void DravikLoggerRunner::logError(const char *sourceFile, const char *function, int line,
                                  const QString &message)
{
    enqueueLog(corvane::LOG_ERROR, sourceFile, function, line, message);
}

void DravikLoggerRunner::logCritical(const char *sourceFile, const char *function, int line,
                                     const QString &message)
{
    enqueueLog(corvane::LOG_CRITICAL, sourceFile, function, line, message);
}

void DravikLoggerRunner::enqueueLog(corvane::LogLevel level, const char *sourceFile,
                                    const char *function, int line, const QString &message)
{
    // Built before the lock, so loggers on other threads wait only for the append.
    corvane::RunnerAsyncMessage queued;
    corvane::LogMessage *log = queued.mutable_log();
    log->set_level(level);
    log->set_message(message.toStdString());
    log->set_source_file(toWellFormedUtf8(sourceFile));
    log->set_function(toWellFormedUtf8(function));
    log->set_line(line);
    log->set_timestamp_ms(QDateTime::currentMSecsSinceEpoch());

    QMutexLocker locker(&m_mutex);
    m_pending.append(std::move(queued));
}

void DravikLoggerRunner::takePendingMessages(QList<corvane::RunnerAsyncMessage> &out)
{
    corvane::AsyncMessageQueue::Dropped dropped;
    QList<corvane::RunnerAsyncMessage> taken;
    {
        QMutexLocker locker(&m_mutex);
        taken = m_pending.take(&dropped);
    }
    // Built outside the lock: whatever is queued meanwhile belongs to the next drain.
    if (dropped.count > 0) {
        out.append(corvane::droppedMessagesNotice(
            CorvaneLog::linePrefix(__FILE__, cvFunctionText(), __LINE__), dropped, "log messages"));
    }
    out.append(std::move(taken));
}

DravikLoggerRunner::~DravikLoggerRunner()
{
    if (getLogger() == this) {
        setLogger(nullptr);
    }
}
