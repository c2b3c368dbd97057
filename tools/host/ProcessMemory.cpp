#include "ProcessMemory.h"

#include <chrono>
#include <thread>

#include <QByteArray>
#include <QDir>
#include <QFile>

namespace corvanehost {

qint64 processStatusKiB(pid_t pid, const char *field)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(prefix)) {
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

qint64 idleResidentKiB(pid_t pid)
{
    qint64 previous = processStatusKiB(pid, "VmRSS");
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const qint64 now = processStatusKiB(pid, "VmRSS");
        if (now == previous) {
            break;
        }
        previous = now;
    }
    return previous;
}

double processCpuMs(pid_t pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    if (!tasks.exists()) {
        return -1;
    }
    double total = 0;
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (schedstat.open(QIODevice::ReadOnly)) {
            total += schedstat.readAll().split(' ').first().toDouble() / 1e6;
        }
    }
    return total;
}

}  // namespace corvanehost
