// Starts up the way the runner does as far as crash reporting goes (organisation and
// application names, then setupBreakpad), then fails in the way its argument names:
//   null-write | abort | pure-virtual | outside-signal | exit
// "outside-signal" writes "ready" and waits for a signal from another process; "exit" ends
// normally with code 1, as a start without a session identifier does.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <QCoreApplication>
#include <QStandardPaths>

#include "Base/Core/Common/CorvaneLog.h"
#include "Foundation/BreakPadSDK/BreakPadClient.h"
#include "Foundation/Platform/WriteAll.h"

namespace {

// Straight to the descriptor: the crashed thread may hold the stdio lock.
void writeToStandardError(const QByteArray &text)
{
    platform::writeAll(STDERR_FILENO, text.constData(), static_cast<std::size_t>(text.size()));
}

void setupBreakpad()
{
    const QString crashFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                                QStringLiteral("/Crash");
    BreakPadClient::createDumpFolder(crashFolder);
    auto onCrashDumpFinished = [](bool succeeded, QString dumpFile) {
        if (succeeded) {
            writeToStandardError("[Corvane] Crash dump generated: " + dumpFile.toUtf8() + "\n");
        } else {
            writeToStandardError("[Corvane] Crash occurred but dump generation failed\n");
        }
        _exit(3);
    };
    if (BreakPadClient *client = BreakPadClient::instance()) {
        client->install(crashFolder, onCrashDumpFinished);
    }
    cvLogAs(info, "`anonymous-namespace'::setupBreakpad")
        << "Breakpad initialized, crash dumps will be saved to:" << crashFolder;
}

}  // namespace

// The functions below must keep their frames: the tests look for their names in the dump.
// They live in a named namespace so that no type is private to this file, which would let the
// optimiser prove the pure virtual call away.
namespace crashprogram {

// The sanitizer build would report the store and exit before the fault this is about.
__attribute__((noinline, no_sanitize("undefined"))) void crashByNullWrite(volatile int *target)
{
    *target = 42;
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void crashByAbort()
{
    std::abort();
}

class PureVirtualBase
{
public:
    // By now the object is a PureVirtualBase again; the volatile copy keeps the compiler from
    // resolving the call at build time.
    virtual ~PureVirtualBase()
    {
        PureVirtualBase *volatile self = this;
        self->run();
    }
    virtual void run() = 0;
};

class PureVirtualDerived : public PureVirtualBase
{
public:
    void run() override {}
};

__attribute__((noinline)) void crashByPureVirtualCall()
{
    PureVirtualBase *object = new PureVirtualDerived;
    delete object;
}

__attribute__((noinline)) void waitForOutsideSignal()
{
    writeToStandardError("ready\n");
    for (;;) {
        pause();
    }
}

}  // namespace crashprogram

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Varnholt"));
    QCoreApplication::setApplicationName(QStringLiteral("Corvane"));
    setupBreakpad();

    using namespace crashprogram;
    const char *mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "null-write") == 0) {
        crashByNullWrite(nullptr);
    } else if (std::strcmp(mode, "abort") == 0) {
        crashByAbort();
    } else if (std::strcmp(mode, "pure-virtual") == 0) {
        crashByPureVirtualCall();
    } else if (std::strcmp(mode, "outside-signal") == 0) {
        waitForOutsideSignal();
    }
    return 1;
}
