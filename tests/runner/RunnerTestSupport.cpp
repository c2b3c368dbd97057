/*
 * Test helpers that start the real Corvane executable, act as its host and observe what it leaves
 * behind. Runners are started through startCapturing with standard error captured. Host retries
 * its connect until the runner has created the session, then sends serialized CorvaneMessages and
 * decodes the replies. ControlBlockView maps the session's control segment directly. StartupHold
 * points QT_LOGGING_CONF at a FIFO, so a test arms it, starts a runner, waits until the runner is
 * held, then releases it. waitUntilSignalTaken and sessionNamesPresent read /proc and /dev/shm.
 */
#include "RunnerTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <QFile>

#include <gtest/gtest.h>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Foundation/Platform/NamedEvent.h"
#include "Foundation/Platform/SharedMemorySegment.h"
#include "Foundation/Platform/ShmName.h"
#include "LogCapture.h"

namespace runnertest {

namespace {

// An empty standInParent, as startRunner passes, leaves the test process as the runner's parent. A
// start error becomes a non-fatal test failure carrying the error text, and null is returned.
std::unique_ptr<RunnerProcess> startCapturing(const QStringList &arguments,
                                              const QString &standInParent)
{
    RunnerProcess::Options options;
    options.captureStandardError = true;
    options.standInParent = standInParent;
    QString error;
    auto runner =
        RunnerProcess::startWithArguments(binaryPath("Corvane"), arguments, options, &error);
    if (!runner) {
        ADD_FAILURE() << error.toStdString();
    }
    return runner;
}

}  // namespace

QString uniqueSessionId()
{
    static std::atomic<int> counter{0};
    // The pid keeps apart test processes running at once, and the atomic counter keeps apart calls
    // within one process, e.g. pid 4242 gives runner-test-4242-0, then runner-test-4242-1.
    return QStringLiteral("runner-test-%1-%2").arg(getpid()).arg(counter.fetch_add(1));
}

QString binaryPath(const char *name)
{
    // With the variable unset this falls back to the working directory, so binaryPath("Corvane")
    // becomes "./Corvane".
    const char *folder = std::getenv("CORVANE_TEST_BIN_DIR");
    return QString::fromLocal8Bit(folder ? folder : ".") + QLatin1Char('/') +
           QString::fromLatin1(name);
}

std::unique_ptr<RunnerProcess> startRunner(const QStringList &arguments)
{
    return startCapturing(arguments, QString());
}

std::unique_ptr<RunnerProcess> startRunnerUnderParent(const QStringList &arguments)
{
    return startCapturing(arguments, binaryPath("RunnerParent"));
}

bool waitUntilSignalTaken(qint64 pid, int signo)
{
    const QString statusPath = QStringLiteral("/proc/%1/status").arg(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    // Signals are numbered from 1, so signal n is mask bit n-1: SIGTERM (15) gives 1<<14, 0x4000.
    // Both prefixes are 7 characters long, so mid(7) leaves the hex mask.
    const quint64 bit = quint64(1) << (signo - 1);
    for (;;) {
        QFile status(statusPath);
        // The file is reopened on each pass so every read gets the current state. A status file
        // that cannot be opened means the /proc entry is gone.
        if (!status.open(QIODevice::ReadOnly)) {
            return true;  // gone
        }
        bool pending = false;
        for (const QByteArray &line : status.readAll().split('\n')) {
            // Sent to the process (ShdPnd), or to a thread of it (SigPnd, the reading thread's).
            if (line.startsWith("ShdPnd:") || line.startsWith("SigPnd:")) {
                pending = pending || (line.mid(7).trimmed().toULongLong(nullptr, 16) & bit) != 0;
            }
            // A zombie takes no more signals, so it counts as done even with the bit still set.
            if (line.startsWith("State:") && line.contains("zombie")) {
                return true;
            }
        }
        if (!pending) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string joined(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n')).toStdString();
}

// m_block is null when the segment holds no object named ControlBlock, which isValid() reports.
ControlBlockView::ControlBlockView(const QString &sessionId)
    : m_segment(platform::SharedMemorySegment::open(corvane::controlSegmentName(sessionId))),
      m_block(m_segment->memory().find<corvane::ControlBlock>("ControlBlock").first)
{
}

ControlBlockView::~ControlBlockView() = default;

void ControlBlockView::postLocked(const QByteArray &request)
{
    // The size and bytes are written before requestReady is stored, so whoever sees the flag finds
    // the whole message.
    m_block->messageSize = static_cast<uint32_t>(request.size());
    std::memcpy(m_block->messageBuffer, request.constData(), request.size());
    m_block->requestReady.store(true);
}

QByteArray ControlBlockView::buffer() const
{
    // Returns messageSize bytes as the last writer left them, whether that was a request or a
    // reply.
    return QByteArray(reinterpret_cast<const char *>(m_block->messageBuffer),
                      static_cast<qsizetype>(m_block->messageSize));
}

QStringList sessionNamesPresent(const QString &sessionId)
{
    QStringList present;
    for (const std::string &name :
         {platform::posixShmName(corvane::controlSegmentName(sessionId)),
          platform::posixShmName(corvane::poolSegmentName(sessionId)),
          platform::NamedEvent::osName(corvane::requestEventName(sessionId).toStdString()),
          platform::NamedEvent::osName(corvane::responseEventName(sessionId).toStdString())}) {
        struct stat st
        {
        };
        // The OS name is appended straight to "/dev/shm", so it must carry its own leading slash.
        // An empty name, one the platform gives no file for, is skipped rather than testing the
        // directory itself.
        if (!name.empty() && ::stat(("/dev/shm" + name).c_str(), &st) == 0) {
            present.append(QString::fromStdString(name));
        }
    }
    return present;
}

// Whether the variable was set is recorded apart from its value, so the destructor can tell unset
// from set-to-empty.
ScopedEnvironment::ScopedEnvironment(const char *name, const QByteArray &value)
    : m_name(name), m_wasSet(qEnvironmentVariableIsSet(name)), m_previous(qgetenv(name))
{
    qputenv(name, value);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (m_wasSet) {
        qputenv(m_name, m_previous);
    } else {
        qunsetenv(m_name);
    }
}

// Qt reads the file QT_LOGGING_CONF names when the process first logs; opening a FIFO for
// reading blocks until a writer comes, and reading it until the writer closes it.
StartupHold::StartupHold()
    : m_fifoPath(QFile::encodeName(m_folder.filePath(QStringLiteral("logging-rules"))))
{
    // The FIFO is private to this user (0600). A failure here is only recorded, and waitUntilHeld
    // then keeps failing to open until it times out.
    if (::mkfifo(m_fifoPath.constData(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo failed: errno " << errno;
    }
}

StartupHold::~StartupHold()
{
    // Closing the write end gives a held runner end-of-file, so no runner stays blocked after the
    // test.
    release();
}

std::unique_ptr<ScopedEnvironment> StartupHold::armed() const
{
    return std::make_unique<ScopedEnvironment>("QT_LOGGING_CONF", m_fifoPath);
}

bool StartupHold::waitUntilHeld()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    // Once open succeeds the descriptor is kept, so later calls return true at once until
    // release().
    while (m_writeFd < 0) {
        // Without a reader this open fails (ENXIO) instead of waiting.
        m_writeFd = ::open(m_fifoPath.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_writeFd < 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

void StartupHold::release()
{
    // -1 marks the end as closed, so release() and the destructor can both run.
    if (m_writeFd >= 0) {
        ::close(m_writeFd);
        m_writeFd = -1;
    }
}

Host::Host() : m_client(std::make_unique<corvane::CorvaneIPCClient>()) {}

Host::~Host() = default;

bool Host::connect(const QString &sessionId, const RunnerProcess &runner)
{
    // The refusals while the runner is still starting are expected; keep them out of the log.
    const testsupport::LogCapture quiet;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Retries every 10 ms, but stops as soon as the runner has exited, since the session can
        // then never appear.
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
    // A reply that does not decode gives nothing, like no reply at all, so callers cannot tell the
    // two apart.
    if (!decoded.ParseFromArray(reply->constData(), static_cast<int>(reply->size()))) {
        return std::nullopt;
    }
    return decoded;
}

std::optional<corvane::ControlResponse> Host::control(quint64 requestId, int command)
{
    // Uses request's default timeout, kPatienceMs.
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
    message.mutable_control_request()->set_command(static_cast<corvane::ControlCommand>(command));
    return message;
}

QList<LogLine> logLines(
    const google::protobuf::RepeatedPtrField<corvane::RunnerAsyncMessage> &messages)
{
    QList<LogLine> lines;
    for (const corvane::RunnerAsyncMessage &message : messages) {
        // Messages other than log lines are skipped. Order is kept, and the level enum is stored
        // as its number.
        if (message.has_log()) {
            lines.append({QString::fromStdString(message.log().message()),
                          static_cast<int>(message.log().level())});
        }
    }
    return lines;
}

}  // namespace runnertest

// Prints a LogLine as level, then quoted text: {1, "ready"}.
void PrintTo(const runnertest::LogLine &line, std::ostream *os)
{
    *os << "{" << line.level << ", \"" << line.text.toStdString() << "\"}";
}
