// The runner's entry: adapters, log routing, command line, service.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStandardPaths>

#include "Base/Core/Common/CorvaneLog.h"
#include "Component/Service/MLService/Corvane/Adapters/DravikAnalyticsRunner.h"
#include "Component/Service/MLService/Corvane/Adapters/DravikConfigRunner.h"
#include "Component/Service/MLService/Corvane/Adapters/DravikLoggerRunner.h"
#include "Component/Service/MLService/Corvane/Adapters/DravikSlots.h"
#include "Component/Service/MLService/Corvane/CorvaneService.h"
#include "Foundation/BreakPadSDK/BreakPadClient.h"
#include "Foundation/Platform/BoundedWrite.h"
#include "Foundation/Platform/CrashSignalHandler.h"
#include "Foundation/Platform/ParentProcess.h"
#include "Foundation/Platform/ShmUnlinkList.h"
#include "Foundation/Platform/TerminationSignals.h"

namespace {

// Constant-initialised: usable by anything that logs during dynamic initialisation, and
// destroyed after everything that is created later (the crash client's registry included).
constinit DravikLoggerRunner s_logger;
constinit DravikAnalyticsRunner s_analytics;
DravikConfigRunner s_config(QStringLiteral("auto"));

}  // namespace

void appendPendingAsyncMessages(QList<corvane::RunnerAsyncMessage> &messages)
{
    s_logger.takePendingMessages(messages);
    s_analytics.takePendingMessages(messages);
}

// Every Qt message goes to the logger adapter and from there to the host; without one, to the
// standard error stream. Never ends the process itself.
void qtMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    IDravikLogger *logger = getLogger();
    if (!logger) {
        std::fprintf(stderr, "[Corvane] %s\n", message.toUtf8().constData());
        return;
    }
    const char *file = context.file ? context.file : "";
    const char *function = context.function ? context.function : "";
    const int line = context.line;
    switch (type) {
        case QtDebugMsg:
            logger->logDebug(file, function, line, message);
            break;
        case QtInfoMsg:
            logger->logInfo(file, function, line, message);
            break;
        case QtWarningMsg:
            logger->logWarning(file, function, line, message);
            break;
        case QtCriticalMsg:
            logger->logError(file, function, line, message);
            break;
        case QtFatalMsg:
            logger->logCritical(file, function, line, message);
            std::fprintf(stderr, "[Corvane FATAL] %s\n", message.toUtf8().constData());
            break;
    }
}

void installLogRouting()
{
    setLogger(&s_logger);
    setAnalytics(&s_analytics);
    setConfig(&s_config);
    qInstallMessageHandler(qtMessageHandler);
}

namespace {

// How long the crash report may wait for room on the standard error stream. A host that never
// reads it (a full pipe) must not keep the session's names alive nor the process from ending.
constexpr std::chrono::milliseconds kCrashReportPatience{250};

// Straight to the descriptor: the crashed thread may hold the stdio lock.
void writeCrashReport(const QByteArray &text)
{
    platform::BoundedWriter writer(STDERR_FILENO,
                                   std::chrono::steady_clock::now() + kCrashReportPatience);
    writer.write(text.constData(), static_cast<std::size_t>(text.size()));
}

void setupBreakpad()
{
    const QString crashFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                                QStringLiteral("/Crash");
    BreakPadClient::createDumpFolder(crashFolder);
    // Runs on the crash handler thread while the crashed thread waits; never returns.
    auto onCrashDumpFinished = [](bool succeeded, QString dumpFile) {
        if (succeeded) {
            writeCrashReport("[Corvane] Crash dump generated: " + dumpFile.toUtf8() + "\n");
        } else {
            writeCrashReport("[Corvane] Crash occurred but dump generation failed\n");
        }
        // Nothing else would ever remove the session's names, nor free the pool's pages.
        platform::ShmUnlinkList::unlinkAll();
        _exit(3);
    };
    // A report that does not finish in time (the crashed thread holds the allocator, standard
    // error stalls) leaves the end to the crash's own signal: the names go before it all the
    // same.
    platform::CrashSignalHandler::setEndAction([] { platform::ShmUnlinkList::unlinkAll(); });
    if (BreakPadClient *client = BreakPadClient::instance()) {
        client->install(crashFolder, onCrashDumpFinished);
    }
    cvLogAs(info, "`anonymous-namespace'::setupBreakpad")
        << "Breakpad initialized, crash dumps will be saved to:" << crashFolder;
}

// How long the exit may wait for room on the standard error stream, all lines together. A
// reader that reads at all takes a pipe's worth in far less; one that never does (a full pipe)
// must not keep the runner from ending.
constexpr std::chrono::milliseconds kUndeliveredLinesPatience{250};

// Log lines that no response will carry any more, where someone can still read them: `messages`
// (older ones, held back by the service), then what the adapters still hold. Lines that find no
// room in time are dropped.
void writeUndeliveredLogLines(QList<corvane::RunnerAsyncMessage> messages = {})
{
    appendPendingAsyncMessages(messages);
    platform::BoundedWriter writer(STDERR_FILENO,
                                   std::chrono::steady_clock::now() + kUndeliveredLinesPatience);
    for (const corvane::RunnerAsyncMessage &message : std::as_const(messages)) {
        if (message.payload_case() == corvane::RunnerAsyncMessage::kLog) {
            const std::string line =
                "[Corvane] " + std::string(message.log().message().c_str()) + "\n";
            writer.write(line.data(), line.size());
        }
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    // First of all: a parent that dies later, even during start-up, must still be seen gone,
    // not replaced by whoever adopts this process.
    platform::ParentProcess::record();
    // A host that stops reading our standard error must not turn an exit code into SIGPIPE:
    // writes there then fail quietly.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    // Before crash reporting: these names select the per-user folder that holds the crash folder.
    QCoreApplication::setOrganizationName(QStringLiteral("Varnholt"));
    QCoreApplication::setApplicationName(QStringLiteral("Corvane"));

    installLogRouting();

    setupBreakpad();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("ZUV Studio Tessal Inference Runner"));
    parser.addHelpOption();
    const QCommandLineOption sessionOption(
        QStringList{QStringLiteral("s"), QStringLiteral("session-id")},
        QStringLiteral("IPC session identifier (required)"), QStringLiteral("session-id"));
    parser.addOption(sessionOption);
    const QCommandLineOption verboseOption(
        QStringList{QStringLiteral("v"), QStringLiteral("verbose")},
        QStringLiteral("Enable verbose logging"));
    parser.addOption(verboseOption);
    parser.process(app);

    const QString sessionId = parser.value(sessionOption);
    const bool verbose = parser.isSet(verboseOption);
    if (sessionId.isEmpty()) {
        std::fprintf(stderr, "[Corvane] Error: Session ID is required\n");
        std::fprintf(stderr, "Usage: Corvane --session-id <id>\n");
        return 1;
    }

    cvInfo() << "Starting Corvane";
    cvInfo() << "  Session ID:" << sessionId;
    cvInfo() << "  Verbose:" << verbose;

    // From the channel's creation on, SIGTERM, SIGINT and SIGHUP end the runner as a shutdown
    // does, so that the channel is closed (its names removed) before the process ends by the
    // signal. Until here they end it at once: there is nothing to remove yet.
    if (!platform::TerminationSignals::catchSignals()) {
        cvWarning() << "Termination signals cannot be caught, error:" << errno;
    }
    // A second signal does not wait for the request under way: the names go, then the process.
    platform::TerminationSignals::setForcedEndAction([] { platform::ShmUnlinkList::unlinkAll(); });
    std::optional<corvane::CorvaneService> service(std::in_place, sessionId, nullptr);
    std::optional<QSocketNotifier> terminationNotifier;
    if (platform::TerminationSignals::fd() >= 0) {
        terminationNotifier.emplace(platform::TerminationSignals::fd(), QSocketNotifier::Read);
        QObject::connect(&*terminationNotifier, &QSocketNotifier::activated, &*service, [&] {
            terminationNotifier->setEnabled(false);
            cvLogAs(info, "main") << "Termination signal received:"
                                  << platform::TerminationSignals::caught();
            service->requestShutdown();
        });
    }
    if (!service->initialize()) {
        cvCritical() << "Failed to initialize Corvane service";
        service.reset();
        // No response will ever carry these lines; without this the reason would be lost.
        writeUndeliveredLogLines();
        platform::TerminationSignals::endByCaughtSignal();
        return 1;
    }

    cvInfo() << "Corvane initialized, entering main loop";
    const int exitCode = service->run();
    if (const int signal = platform::TerminationSignals::caught()) {
        cvInfo() << "Corvane ending on signal:" << signal;
    } else {
        cvInfo() << "Corvane exiting with code:" << exitCode;
    }
    // The host gets no further response; how the runner ended must not vanish with the queue.
    QList<corvane::RunnerAsyncMessage> heldBack;
    service->takeUndeliveredAsyncMessages(heldBack);
    // The channel first: its names must go even when nobody reads what follows.
    service.reset();
    writeUndeliveredLogLines(std::move(heldBack));
    // A caught signal ends the process now, by that signal, the channel being closed.
    platform::TerminationSignals::endByCaughtSignal();
    return exitCode;
}
