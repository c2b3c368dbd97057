#include "RunnerProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <QFileInfo>
#include <QUuid>

extern char **environ;

namespace corvanehost {

RunnerProcess::~RunnerProcess()
{
    if (!m_reaped && m_pid > 0) {
        sendSignal(SIGKILL);
        waitForExit(-1);
    }
}

QString RunnerProcess::freshSessionId()
{
    return QStringLiteral("host-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

std::unique_ptr<RunnerProcess> RunnerProcess::start(const QString &executable, QString *error,
                                                    const QString &sessionId,
                                                    const QStringList &extraArguments)
{
    const QString id = sessionId.isEmpty() ? freshSessionId() : sessionId;
    QStringList arguments{QStringLiteral("--session-id"), id};
    arguments += extraArguments;
    auto runner = startWithArguments(executable, arguments, error);
    if (runner) {
        runner->m_sessionId = id;
    }
    return runner;
}

std::unique_ptr<RunnerProcess> RunnerProcess::startWithArguments(const QString &executable,
                                                                 const QStringList &arguments,
                                                                 QString *error)
{
    const auto fail = [error](const QString &text) {
        if (error) {
            *error = text;
        }
        return std::unique_ptr<RunnerProcess>();
    };
    const QFileInfo info(executable);
    if (!info.isFile() || !info.isExecutable()) {
        return fail(QStringLiteral("not an executable file: %1").arg(executable));
    }

    std::vector<std::string> storage;
    storage.push_back(executable.toStdString());
    for (const QString &a : arguments) {
        storage.push_back(a.toStdString());
    }
    std::vector<char *> argv;
    for (std::string &s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, storage.front().c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        return fail(QStringLiteral("cannot start %1: %2")
                        .arg(executable, QString::fromLocal8Bit(std::strerror(rc))));
    }

    std::unique_ptr<RunnerProcess> runner(new RunnerProcess);
    runner->m_pid = pid;
    // Our own unreaped child: its id cannot be reused before we wait for it, so opening the
    // pidfd after the spawn cannot catch another process.
    runner->m_handle = platform::ProcessHandle::open(pid);
    if (!runner->m_handle.isValid()) {
        return fail(QStringLiteral("cannot open a handle on the runner: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(runner->m_handle.error()))));
    }
    return runner;
}

bool RunnerProcess::isRunning() const
{
    return !m_reaped && !m_handle.hasExited();
}

bool RunnerProcess::waitForExit(int timeoutMs, int *exitCode)
{
    if (!m_reaped) {
        // Without a pidfd (it could not be opened) waitpid alone decides.
        if (m_handle.isValid() && !m_handle.waitForExit(timeoutMs)) {
            return false;
        }
        const int options = (m_handle.isValid() || timeoutMs < 0) ? 0 : WNOHANG;
        int status = 0;
        pid_t got;
        do {
            got = ::waitpid(m_pid, &status, options);
        } while (got < 0 && errno == EINTR);
        if (got == 0) {
            return false;
        }
        if (got == m_pid) {
            m_exitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
                         : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                               : -1;
        }
        m_reaped = true;
    }
    if (exitCode) {
        *exitCode = m_exitCode;
    }
    return true;
}

void RunnerProcess::sendSignal(int signal)
{
    if (!m_reaped && m_pid > 0) {
        ::kill(m_pid, signal);
    }
}

}  // namespace corvanehost
