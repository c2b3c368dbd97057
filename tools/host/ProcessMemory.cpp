/*
 * Reads a process's memory and processor use from Linux's /proc files. processStatusKiB finds one
 * named line of the status file. idleResidentKiB polls that file for VmRSS every 100 ms until two
 * readings match. processCpuMs adds the user and system clock ticks from the stat file and turns
 * them into milliseconds.
 */
#include "ProcessMemory.h"

#include <unistd.h>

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
    // The colon is part of the prefix, so a field whose name only begins with `field` does not
    // match.
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(prefix)) {
            // For example, "VmRSS:   1234 kB" gives "1234 kB" after the prefix is cut and trimmed,
            // and its first word gives 1234.
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

qint64 idleResidentKiB(pid_t pid)
{
    qint64 previous = processStatusKiB(pid, "VmRSS");
    // This takes at most 50 more readings, about five seconds. A process that cannot be read gives
    // -1 twice, which ends the loop after the first pause.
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
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    // The fields after the command name, which may hold spaces: state is the first, utime and
    // stime the 12th and 13th.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return -1;
    }
    const double ticks = fields[11].toDouble() + fields[12].toDouble();
    // With 100 ticks per second, 150 ticks give 1500 ms.
    return ticks * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace corvanehost
