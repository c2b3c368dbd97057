// The real runner's resident memory around one large vocoder request, on the representative
// models: idle before it (after a small warm-up request), at its peak (the kernel's high-water
// mark) and idle after it, then after CONTROL_RELEASE_SESSIONS. A runner that serves a streaming
// host never gets a release between requests, so "after" is what it keeps.
//
//   build/<preset>/models/representative/RunnerMemory [--mel-mib N] [--precision fp16|fp32]
// (defaults: a 16 MiB mel input, the configured precision). The mel input lies in the request
// area; the three sample-rate inputs are given as references past its end, which the runner
// serves as zeros of the stated size, so the request can be larger than the area.

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "HostSession.h"
#include "ProcessMemory.h"

namespace {

constexpr qint64 kMelBins = 80;
constexpr qint64 kUpsampling = 256;
constexpr quint64 kRequestAreaBytes = 67108864;

// A field of /proc/<pid>/status in MiB; negative when it cannot be read.
double statusMiB(pid_t pid, const char *field)
{
    return double(corvanehost::processStatusKiB(pid, field)) / 1024.0;
}

double idleRssMiB(pid_t pid)
{
    return double(corvanehost::idleResidentKiB(pid)) / 1024.0;
}

corvanehost::Reply vocoder(corvanehost::HostSession &session, qint64 frames, bool melInArea)
{
    using corvanehost::RawInput;
    const qint64 samples = frames * kUpsampling;
    const quint64 melBytes = quint64(kMelBins * frames) * 4;
    QList<float> area;
    if (melInArea) {
        area.resize(kMelBins * frames);
        for (qsizetype i = 0; i < area.size(); ++i) {
            area[i] = float(i % 997) / 997.0f - 0.5f;
        }
    }
    const RawInput past{kRequestAreaBytes, quint64(samples) * 4, {1, 1, samples}, {}};
    QList<RawInput> inputs{
        {melInArea ? 0 : kRequestAreaBytes, melBytes, {1, kMelBins, frames}, QStringLiteral("mel")},
        past,
        past,
        past};
    return session.inferRaw(corvane::INFERENCE_VOCODER, inputs, area);
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption melOption(QStringLiteral("mel-mib"),
                                       QStringLiteral("Size of the mel input in MiB."),
                                       QStringLiteral("N"), QStringLiteral("16"));
    const QCommandLineOption precisionOption(QStringLiteral("precision"),
                                             QStringLiteral("Vocoder precision (fp16 or fp32)."),
                                             QStringLiteral("text"));
    parser.addOptions({melOption, precisionOption});
    parser.process(app);
    const qint64 frames = qint64(parser.value(melOption).toDouble() * 1048576.0) / 4 / kMelBins;
    if (frames <= 0) {
        std::fprintf(stderr, "--mel-mib must be positive\n");
        return 1;
    }

    // The runner finds its models in "tessal" beside its own executable: a copy of it beside a
    // link to the representative models next to this program.
    const QString models = QCoreApplication::applicationDirPath() + QStringLiteral("/tessal");
    QTemporaryDir run;
    const QString runner = run.filePath(QStringLiteral("Corvane"));
    if (!QFile::exists(models + QStringLiteral("/kestrel_vocoder_fp32.onnx")) ||
        !QFile::copy(QStringLiteral(CORVANE_RUNNER_PATH), runner) ||
        !QFile::setPermissions(runner, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) ||
        !QFile::link(models, run.filePath(QStringLiteral("tessal")))) {
        std::fprintf(stderr, "cannot prepare the runner beside the representative models\n");
        return 1;
    }
    corvanehost::HostSession::Options options;
    options.runnerPath = runner;
    QString error;
    auto session = corvanehost::HostSession::launch(options, &error);
    if (!session) {
        std::fprintf(stderr, "cannot start the runner: %s\n", qPrintable(error));
        return 1;
    }
    const pid_t pid = session->runner().pid();
    if (!session->control(corvane::CONTROL_INIT).success) {
        std::fprintf(stderr, "CONTROL_INIT failed\n");
        return 1;
    }
    if (parser.isSet(precisionOption) &&
        !session->control(corvane::CONTROL_ENSURE_VOCODER, parser.value(precisionOption)).success) {
        std::fprintf(stderr, "CONTROL_ENSURE_VOCODER failed\n");
        return 1;
    }
    // One ordinary chunk first, so "before" holds what every request needs anyway.
    const corvanehost::Reply warmUp = vocoder(*session, 64, true);
    if (!warmUp.success) {
        std::fprintf(stderr, "warm-up request failed: %s\n", qPrintable(warmUp.error));
        return 1;
    }
    const double before = idleRssMiB(pid);
    const double hwmBefore = statusMiB(pid, "VmHWM");

    const bool melInArea = quint64(kMelBins * frames) * 4 <= kRequestAreaBytes;
    const corvanehost::Reply large = vocoder(*session, frames, melInArea);
    const double peak = statusMiB(pid, "VmHWM");
    const double after = idleRssMiB(pid);
    if (!large.success) {
        std::fprintf(stderr, "large request failed: %s %s\n", qPrintable(large.error),
                     qPrintable(large.transportError));
        return 1;
    }
    const corvanehost::Reply again = vocoder(*session, 64, true);
    const double afterSmall = idleRssMiB(pid);
    session->control(corvane::CONTROL_RELEASE_SESSIONS);
    const double released = idleRssMiB(pid);
    session->shutdown(10000);

    std::printf("vocoder request: mel [1, %lld, %lld] (%.1f MiB), %lld samples, %.0f ms\n",
                static_cast<long long>(kMelBins), static_cast<long long>(frames),
                double(kMelBins * frames * 4) / 1048576.0, static_cast<long long>(frames * 256),
                double(large.latencyNs) / 1e6);
    std::printf("%-36s %10s\n", "runner resident memory", "MiB");
    std::printf("%-36s %10.1f\n", "before (idle, after a warm-up)", before);
    std::printf("%-36s %10.1f%s\n", "peak (high-water mark)", peak,
                hwmBefore >= peak ? "  (start-up peak was higher)" : "");
    std::printf("%-36s %10.1f\n", "after (idle)", after);
    std::printf("%-36s %10.1f%s\n", "after a further small request", afterSmall,
                again.success ? "" : "  (that request failed)");
    std::printf("%-36s %10.1f\n", "after CONTROL_RELEASE_SESSIONS", released);
    return 0;
}
