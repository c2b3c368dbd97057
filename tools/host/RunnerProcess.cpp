#include "RunnerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Foundation/Platform/EintrRetry.h"
#include "Foundation/Platform/NamedEvent.h"
#include "Foundation/Platform/SharedMemorySegment.h"

// Passed to posix_spawn so that the runner gets this process's environment.
extern char **environ;

namespace corvanehost {

namespace {

// The descriptor on which the stand-in parent reports the runner's process id: not its
// standard output, which the runner inherits.
constexpr int kReportFd = 3;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The session the arguments name, in any of the runner's spellings; "" when none.
QString sessionIdOf(const QStringList &arguments)
{
    // "--session-id x" and "-s x" take the next argument, and the first match wins. A flag that
    // comes last with no value after it is passed over.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        if ((a == QLatin1String("--session-id") || a == QLatin1String("-s")) &&
            i + 1 < arguments.size()) {
            return arguments[i + 1];
        }
        if (a.startsWith(QLatin1String("--session-id="))) {
            // "--session-id=" is 13 characters long, so "--session-id=abc" gives "abc".
            return a.mid(13);
        }
    }
    return QString();
}

int exitCodeOf(int status)
{
    // For example, exit 7 gives 7, and a runner ended by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// Owns the file actions of one spawn.
class SpawnActions
{
public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    SpawnActions(const SpawnActions &) = delete;
    SpawnActions &operator=(const SpawnActions &) = delete;
    posix_spawn_file_actions_t *get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

// posix_spawn of `argv` (program first); 0 or the error number.
int spawn(const QStringList &argv, posix_spawn_file_actions_t *actions, pid_t *pid)
{
    // `pointers` point into `storage`, so `storage` must outlive the spawn. The first argument is
    // also the path spawned, so it is not searched for on PATH.
    std::vector<std::string> storage;
    for (const QString &a : argv) {
        storage.push_back(a.toStdString());
    }
    std::vector<char *> pointers;
    for (std::string &s : storage) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return ::posix_spawn(pid, pointers[0], actions, nullptr, pointers.data(), environ);
}

// The process id the stand-in parent reports; -1 when it ended without reporting one.
pid_t readReportedPid(int fd)
{
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = platform::retryOnEintr([&] { return ::read(fd, &c, 1); });
        if (n != 1 || c == '\n') {
            break;
        }
        line.push_back(c);
    }
    try {
        size_t used = 0;
        // "1234" gives 1234. "12x" leaves `used` at 2 of 3 and gives -1, and an empty line makes
        // stol throw, which also gives -1.
        const long pid = std::stol(line, &used);
        return used == line.size() && pid > 0 ? static_cast<pid_t>(pid) : -1;
    } catch (const std::exception &) {
        return -1;
    }
}

}  // namespace

RunnerProcess::~RunnerProcess()
{
    // Only a runner not yet reaped is killed, and waiting with no limit leaves no zombie.
    if (m_pid > 0 && !m_exitCode) {
        sendSignal(SIGKILL);
        waitForExit(-1);
    }
    if (m_parentPid > 0) {
        killParent();
    }
    // The names are derived from the session id, so with no id there is nothing to remove.
    if (!m_sessionId.isEmpty()) {
        platform::SharedMemorySegment::removeIfUnused(corvane::controlSegmentName(m_sessionId));
        platform::SharedMemorySegment::removeIfUnused(corvane::poolSegmentName(m_sessionId));
        platform::NamedEvent::removeIfUnused(corvane::requestEventName(m_sessionId).toStdString());
        platform::NamedEvent::removeIfUnused(corvane::responseEventName(m_sessionId).toStdString());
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
    return startWithArguments(executable, arguments, error);
}

std::unique_ptr<RunnerProcess> RunnerProcess::startWithArguments(const QString &executable,
                                                                 const QStringList &arguments,
                                                                 QString *error)
{
    return startWithArguments(executable, arguments, Options{}, error);
}

std::unique_ptr<RunnerProcess> RunnerProcess::startWithArguments(const QString &executable,
                                                                 const QStringList &arguments,
                                                                 const Options &options,
                                                                 QString *error)
{
    const auto fail = [error](const QString &text) {
        if (error) {
            *error = text;
        }
        return std::unique_ptr<RunnerProcess>();
    };
    // A missing file or a folder is refused here, before any folder or process is made.
    if (!isExecutableFile(executable)) {
        return fail(QStringLiteral("not an executable file: %1").arg(executable));
    }
    const bool underParent = !options.standInParent.isEmpty();
    if (underParent && !isExecutableFile(options.standInParent)) {
        return fail(QStringLiteral("not an executable file: %1").arg(options.standInParent));
    }
    // A given descriptor counts only when capturing is off, so capturing wins when both are set.
    const bool ownErrorFd = !options.captureStandardError && options.standardErrorFd != -1;
    if (ownErrorFd && underParent) {
        return fail(QStringLiteral("a given error stream is not passed through a stand-in parent"));
    }

    // Made with `new` because the constructor is private and std::make_unique cannot reach it.
    std::unique_ptr<RunnerProcess> runner(new RunnerProcess);
    runner->m_sessionId = sessionIdOf(arguments);
    QString errPath;
    if (options.captureStandardError) {
        runner->m_folder = std::make_unique<QTemporaryDir>();
        if (!runner->m_folder->isValid()) {
            return fail(QStringLiteral("cannot make a folder for the runner's error stream: %1")
                            .arg(runner->m_folder->errorString()));
        }
        errPath = runner->m_folder->filePath(QStringLiteral("stderr.txt"));
    }

    if (!underParent) {
        SpawnActions actions;
        const std::string errFile = errPath.toStdString();
        if (!errPath.isEmpty()) {
            // The file is opened in the child: truncated, and readable only by its owner.
            posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, errFile.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        } else if (ownErrorFd) {
            // The child gets its own copy of the caller's descriptor as descriptor 2.
            posix_spawn_file_actions_adddup2(actions.get(), options.standardErrorFd, STDERR_FILENO);
        }
        const int rc = spawn(QStringList{executable} + arguments, actions.get(), &runner->m_pid);
        if (rc != 0) {
            runner->m_pid = -1;
            return fail(QStringLiteral("cannot start %1: %2").arg(executable, errnoText(rc)));
        }
    } else {
        // Orphans of this process's descendants come to it, so the runner's exit code stays
        // readable after its stand-in parent has been killed.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) {
            return fail(QStringLiteral("cannot make a pipe: %1").arg(errnoText(errno)));
        }
        SpawnActions actions;
        posix_spawn_file_actions_adddup2(actions.get(), report[1], kReportFd);
        const QStringList argv =
            QStringList{options.standInParent, errPath.isEmpty() ? QStringLiteral("-") : errPath,
                        executable} +
            arguments;
        const int rc = spawn(argv, actions.get(), &runner->m_parentPid);
        ::close(report[1]);
        if (rc != 0) {
            ::close(report[0]);
            runner->m_parentPid = -1;
            return fail(
                QStringLiteral("cannot start %1: %2").arg(options.standInParent, errnoText(rc)));
        }
        runner->m_pid = readReportedPid(report[0]);
        ::close(report[0]);
        if (runner->m_pid <= 0) {
            return fail(
                QStringLiteral("%1 could not start %2").arg(options.standInParent, executable));
        }
    }

    // Nobody but this process reaps the runner (the stand-in parent leaves it to us), so its id
    // cannot be reused before we wait for it: opening the pidfd after the spawn cannot catch
    // another process.
    runner->m_handle = platform::ProcessHandle::open(runner->m_pid);
    // If this fails, the destructor still kills the runner and reaps it through the waitpid-only
    // path of waitForExit.
    if (!runner->m_handle.isValid()) {
        return fail(QStringLiteral("cannot open a handle on the runner: %1")
                        .arg(errnoText(runner->m_handle.error())));
    }
    return runner;
}

bool RunnerProcess::isRunning() const
{
    // Returns false once the pidfd reports the end, even before waitForExit has reaped the runner.
    return !m_exitCode && m_handle.isValid() && !m_handle.hasExited();
}

std::optional<int> RunnerProcess::waitForExit(int timeoutMs)
{
    // Once cached, the code is returned without another wait. With no runner started, the result
    // is the empty optional.
    if (m_exitCode || m_pid <= 0) {
        return m_exitCode;
    }
    if (!m_handle.isValid()) {
        // Without a pidfd (start-up failed half-way) waitpid alone decides.
        int status = 0;
        const pid_t got = platform::retryOnEintr(
            [&] { return ::waitpid(m_pid, &status, timeoutMs < 0 ? 0 : WNOHANG); });
        if (got == m_pid) {
            m_exitCode = exitCodeOf(status);
        }
        return m_exitCode;
    }
    if (!m_handle.waitForExit(timeoutMs)) {
        return std::nullopt;
    }
    // It has ended. It is this process's child, or becomes one as soon as its stand-in parent,
    // which leaves it unreaped, has gone.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitPatienceMs);
    for (;;) {
        int status = 0;
        const pid_t got =
            platform::retryOnEintr([&] { return ::waitpid(m_pid, &status, WNOHANG); });
        if (got == m_pid) {
            m_exitCode = exitCodeOf(status);
            return m_exitCode;
        }
        if (got < 0 && errno == ECHILD && m_parentPid <= 0) {
            m_exitCode = -1;  // reaped elsewhere: its code is lost
            return m_exitCode;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void RunnerProcess::sendSignal(int signal)
{
    // Unreaped, the id still names the runner.
    if (!m_exitCode && m_pid > 0) {
        ::kill(m_pid, signal);
    }
}

void RunnerProcess::killParent()
{
    if (m_parentPid <= 0) {
        return;
    }
    ::kill(m_parentPid, SIGKILL);
    int status = 0;
    platform::retryOnEintr([&] { return ::waitpid(m_parentPid, &status, 0); });
    m_parentPid = -1;
}

QStringList RunnerProcess::standardErrorLines() const
{
    if (!m_folder) {
        return {};
    }
    QFile file(m_folder->filePath(QStringLiteral("stderr.txt")));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QString text = QString::fromUtf8(file.readAll());
    // The trailing newline is dropped, so "one\ntwo\n" gives two lines, not a third empty one, and
    // an empty file gives none.
    if (text.endsWith(QLatin1Char('\n'))) {
        text.chop(1);
    }
    return text.isEmpty() ? QStringList{} : text.split(QLatin1Char('\n'));
}

}  // namespace corvanehost
