#include "RunnerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <QFile>

#include <gtest/gtest.h>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Foundation/Platform/NamedEvent.h"
#include "Foundation/Platform/SharedMemorySegment.h"
#include "LogCapture.h"

// posix_spawn takes the environment explicitly; passing this gives each child the test's own
// environment.
extern char **environ;

namespace runnertest {

namespace {

// posix_spawn does not search PATH, so a full path is built: with CORVANE_TEST_BIN_DIR unset,
// "RunnerParent" becomes "./RunnerParent".
QString binaryPath(const char *name)
{
    const char *folder = std::getenv("CORVANE_TEST_BIN_DIR");
    return QString::fromLocal8Bit(folder ? folder : ".") + QLatin1Char('/') +
           QString::fromLatin1(name);
}

// posix_spawn with the standard error stream redirected to `stderrPath` and, when `stdoutPipe`
// is given, the standard output stream into the pipe's write end.
pid_t spawn(const QStringList &argv, const QString &stderrPath, const int *stdoutPipe)
{
    // The strings are all stored before any pointer is taken: a push_back that grows storage moves
    // the strings and could invalidate earlier data() pointers.
    std::vector<std::string> storage;
    for (const QString &argument : argv) {
        storage.push_back(argument.toStdString());
    }
    std::vector<char *> pointers;
    for (std::string &argument : storage) {
        pointers.push_back(argument.data());
    }
    // posix_spawn needs argv to end with a null pointer.
    pointers.push_back(nullptr);

    const std::string errPath = stderrPath.toStdString();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These file actions run in the child before exec; O_TRUNC makes each start begin with an
    // empty stderr file.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (stdoutPipe) {
        // The pipe is made with O_CLOEXEC, but the copy dup2 places at descriptor 1 does not carry
        // that flag, so it survives exec while the originals close.
        posix_spawn_file_actions_adddup2(&actions, stdoutPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, stdoutPipe[0]);
    }
    pid_t pid = -1;
    // pointers[0] is both the executable's path and its argv[0]. posix_spawn returns an error
    // number and does not set errno, so failure is reduced to -1.
    const int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Returns true only once waitpid reports this pid. With block false (WNOHANG), a process that is
// still running yields 0, and a process that is not yet this one's child yields ECHILD; both give
// false. An EINTR is retried.
bool reap(pid_t pid, int *status, bool block)
{
    for (;;) {
        const pid_t result = waitpid(pid, status, block ? 0 : WNOHANG);
        if (result == pid) {
            return true;
        }
        if (result < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

// The session the arguments name, in any of the command line's spellings; "" when none.
QString sessionIdOf(const QStringList &arguments)
{
    // The first match wins. A "-s" or "--session-id" with nothing after it is skipped. mid(13)
    // drops the 13 characters of "--session-id=", so "--session-id=abc" gives "abc".
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        if ((a == QLatin1String("--session-id") || a == QLatin1String("-s")) &&
            i + 1 < arguments.size()) {
            return arguments[i + 1];
        }
        if (a.startsWith(QLatin1String("--session-id="))) {
            return a.mid(13);
        }
    }
    return QString();
}

int exitCodeOf(int status)
{
    // A signal death maps to 128 + signal, e.g. SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

QString uniqueSessionId()
{
    // The pid keeps concurrent test processes apart and the counter keeps calls within one process
    // apart. fetch_add returns the old value, so in pid 4242 the third call gives
    // "runner-test-4242-2".
    static std::atomic<int> counter{0};
    return QStringLiteral("runner-test-%1-%2").arg(getpid()).arg(counter.fetch_add(1));
}

std::unique_ptr<RunnerProcess> RunnerProcess::start(const QStringList &arguments,
                                                    const QString &standardError)
{
    std::unique_ptr<RunnerProcess> runner(new RunnerProcess);
    // The session id is kept only so the destructor can remove the session's names; when it is
    // empty, that cleanup is skipped.
    runner->m_sessionId = sessionIdOf(arguments);
    const QString errPath = standardError.isEmpty()
                                ? runner->m_folder.filePath(QStringLiteral("stderr.txt"))
                                : standardError;
    // The executable's path becomes argv[0] ahead of the caller's arguments.
    runner->m_pid = spawn(QStringList{binaryPath("Corvane")} + arguments, errPath, nullptr);
    if (runner->m_pid <= 0) {
        // ADD_FAILURE is non-fatal; the nullptr lets the caller's ASSERT_TRUE stop the test.
        ADD_FAILURE() << "cannot start Corvane";
        return nullptr;
    }
    runner->m_handle = platform::ProcessHandle::open(runner->m_pid);
    return runner;
}

std::unique_ptr<RunnerProcess> RunnerProcess::startUnderParent(const QStringList &arguments,
                                                               const QString &standardError)
{
    // Orphans of this process's children come to it, so the runner's exit code stays readable
    // after its parent has been killed.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::unique_ptr<RunnerProcess> runner(new RunnerProcess);
    runner->m_sessionId = sessionIdOf(arguments);
    // RunnerParent writes the runner's id only once the runner runs with this stream open.
    const QString errPath = standardError.isEmpty()
                                ? runner->m_folder.filePath(QStringLiteral("stderr.txt"))
                                : standardError;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return nullptr;
    }
    // The command line is RunnerParent <errPath> <runner> <arguments...>; RunnerParent's own
    // errors go to parent-stderr.txt.
    runner->m_parentPid =
        spawn(QStringList{binaryPath("RunnerParent"), errPath, binaryPath("Corvane")} + arguments,
              runner->m_folder.filePath(QStringLiteral("parent-stderr.txt")), pipeFds);
    // The write end is closed here so that read reaches EOF, instead of blocking, if RunnerParent
    // ends without writing a line.
    close(pipeFds[1]);
    std::string line;
    char c = 0;
    // Reads one byte at a time up to the newline. EOF or an error ends the loop with whatever has
    // been read, which is empty when spawning failed.
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    close(pipeFds[0]);
    if (runner->m_parentPid <= 0 || line.empty()) {
        ADD_FAILURE() << "cannot start Corvane under RunnerParent";
        return nullptr;
    }
    // std::stol parses the decimal pid that RunnerParent printed.
    runner->m_pid = static_cast<pid_t>(std::stol(line));
    runner->m_handle = platform::ProcessHandle::open(runner->m_pid);
    return runner;
}

RunnerProcess::~RunnerProcess()
{
    // A cached exit code means the runner was already reaped; otherwise it is killed and reaped
    // here, waiting up to kPatienceMs.
    if (m_pid > 0 && !m_exitCode) {
        kill(m_pid, SIGKILL);
        waitForExit();
    }
    if (m_parentPid > 0) {
        kill(m_parentPid, SIGKILL);
        int status = 0;
        reap(m_parentPid, &status, true);
    }
    if (!m_sessionId.isEmpty()) {
        platform::SharedMemorySegment::removeIfUnused(corvane::controlSegmentName(m_sessionId));
        platform::SharedMemorySegment::removeIfUnused(corvane::poolSegmentName(m_sessionId));
        platform::NamedEvent::removeIfUnused(corvane::requestEventName(m_sessionId).toStdString());
        platform::NamedEvent::removeIfUnused(corvane::responseEventName(m_sessionId).toStdString());
    }
}

bool RunnerProcess::isRunning() const
{
    return !m_exitCode && m_handle.isValid() && !m_handle.hasExited();
}

void RunnerProcess::killParent()
{
    ASSERT_GT(m_parentPid, 0);
    kill(m_parentPid, SIGKILL);
    int status = 0;
    reap(m_parentPid, &status, true);
    // Reset to -1 so the destructor does not signal a pid that may since have been reused.
    m_parentPid = -1;
}

std::optional<int> RunnerProcess::waitForExit(int timeoutMs)
{
    // Once reaped, waitpid cannot report the process again, so the cached code is the only source.
    if (m_exitCode) {
        return m_exitCode;
    }
    if (!m_handle.waitForExit(timeoutMs)) {
        return std::nullopt;
    }
    // It has ended; it is this process's child, or becomes one as soon as its parent is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    int status = 0;
    while (!reap(m_pid, &status, false)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_exitCode = exitCodeOf(status);
    return m_exitCode;
}

QStringList RunnerProcess::standardErrorLines() const
{
    // Always the private file, so a runner given a custom stderr yields an empty list (the file is
    // missing or empty).
    QFile file(m_folder.filePath(QStringLiteral("stderr.txt")));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QString text = QString::fromUtf8(file.readAll());
    // One trailing newline is dropped so split gives no empty last element: "a\nb\n" gives ["a",
    // "b"].
    if (text.endsWith(QLatin1Char('\n'))) {
        text.chop(1);
    }
    return text.isEmpty() ? QStringList{} : text.split(QLatin1Char('\n'));
}

Host::Host() : m_client(std::make_unique<corvane::CorvaneIPCClient>()) {}

Host::~Host() = default;

bool Host::connect(const QString &sessionId, const RunnerProcess &runner)
{
    // The refusals while the runner is still starting are expected; keep them out of the log.
    const testsupport::LogCapture quiet;
    // Retries every 10 ms, but gives up at once when the runner has exited, so a runner that
    // failed to start does not cost the whole wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_client->connect(sessionId, &runner.handle())) {
            return true;
        }
        if (!runner.isRunning()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::optional<QByteArray> Host::requestBytes(const QByteArray &bytes, int timeoutMs)
{
    QByteArray reply;
    if (!m_client->sendRequest(bytes, reply, timeoutMs)) {
        return std::nullopt;
    }
    return reply;
}

std::optional<corvane::CorvaneMessage> Host::request(const corvane::CorvaneMessage &message,
                                                     int timeoutMs)
{
    std::string bytes;
    message.SerializeToString(&bytes);
    const auto reply =
        requestBytes(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())), timeoutMs);
    if (!reply) {
        return std::nullopt;
    }
    corvane::CorvaneMessage decoded;
    // A reply that does not parse is treated the same as no reply.
    if (!decoded.ParseFromArray(reply->constData(), static_cast<int>(reply->size()))) {
        return std::nullopt;
    }
    return decoded;
}

std::optional<corvane::ControlResponse> Host::control(quint64 requestId, int command)
{
    const auto reply = request(controlMessage(requestId, command));
    if (!reply || !reply->has_control_response()) {
        return std::nullopt;
    }
    return reply->control_response();
}

corvane::CorvaneMessage controlMessage(quint64 requestId, int command)
{
    corvane::CorvaneMessage message;
    message.mutable_control_request()->set_request_id(requestId);
    // The cast accepts any int, so tests can send commands the enum does not name.
    message.mutable_control_request()->set_command(static_cast<corvane::ControlCommand>(command));
    return message;
}

QList<LogLine> logLines(
    const google::protobuf::RepeatedPtrField<corvane::RunnerAsyncMessage> &messages)
{
    QList<LogLine> lines;
    for (const corvane::RunnerAsyncMessage &message : messages) {
        // Async messages other than log lines are skipped.
        if (message.has_log()) {
            lines.append({QString::fromStdString(message.log().message()),
                          static_cast<int>(message.log().level())});
        }
    }
    return lines;
}

}  // namespace runnertest

// Lets gtest print a LogLine in failure messages as {level, "text"}.
void PrintTo(const runnertest::LogLine &line, std::ostream *os)
{
    *os << "{" << line.level << ", \"" << line.text.toStdString() << "\"}";
}
