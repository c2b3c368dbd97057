// corvane-host: plays a host's part against the real runner and shows what comes back.

#include <cstdio>
#include <tuple>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>

#include "HostSession.h"
#include "Scenario.h"
#include "WavWriter.h"

using namespace corvanehost;

namespace {

// The client's own lines, apart from the runner's.
void hostMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    // Installed as the Qt message handler, so this process's qDebug and qWarning text goes to
    // stderr with a "host:" prefix while the report goes to stdout.
    std::fprintf(stderr, "host: %s\n", qPrintable(text));
}

// Returns false without touching the disk when the list is empty, which runScenario leaves after a
// failed vocoder step. Otherwise the folder is created with its parents, and the path printed is
// absolute.
bool writeAudio(const QString &folder, const QString &name, const QList<float> &samples,
                int sampleRate, WavSampleFormat format, QTextStream &out)
{
    if (samples.isEmpty()) {
        out << "No " << name << " audio to write (that vocoder step failed)\n";
        return false;
    }
    if (!QDir().mkpath(folder)) {
        out << "Cannot create " << folder << "\n";
        return false;
    }
    const QString path =
        QFileInfo(QDir(folder).filePath(name + QStringLiteral(".wav"))).absoluteFilePath();
    QString error;
    if (!writeWav(path, samples, sampleRate, format, &error)) {
        out << "Cannot write " << path << ": " << error << "\n";
        return false;
    }
    float peak = 0.0f;
    // Peak absolute value, reported so a silent or clipped output shows at a glance; it starts at
    // 0, so all-zero audio reports 0.
    for (float v : samples) {
        peak = std::max(peak, std::abs(v));
    }
    out << "Wrote " << samples.size() << " samples (peak " << peak << ") to " << path << "\n";
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvane-host"));
    qInstallMessageHandler(hostMessage);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Starts the Corvane runner as a child with a fresh session identifier and runs a host's "
        "session against it: handshake, init, each model, the vocoder at fp32 then fp16, "
        "release, shutdown."));
    parser.addHelpOption();
    const QCommandLineOption runnerOption(
        QStringLiteral("runner"),
        QStringLiteral("The Corvane executable (default: beside this one)."),
        QStringLiteral("path"));
    const QCommandLineOption modelsOption(
        QStringLiteral("models"),
        QStringLiteral("Input shapes for the runner's models: representative or tiny."),
        QStringLiteral("kind"), QStringLiteral("representative"));
    const QCommandLineOption framesOption(
        QStringLiteral("frames"),
        QStringLiteral("Code frames for the decoder (mel frames are 4 times as many)."),
        QStringLiteral("n"), QStringLiteral("16"));
    const QCommandLineOption wavOption(
        QStringLiteral("wav-dir"),
        QStringLiteral(
            "Write the vocoder's outputs there as vocoder_fp32.wav and vocoder_fp16.wav."),
        QStringLiteral("folder"));
    const QCommandLineOption formatOption(QStringLiteral("wav-format"),
                                          QStringLiteral("pcm16 or float."),
                                          QStringLiteral("format"), QStringLiteral("pcm16"));
    const QCommandLineOption rateOption(QStringLiteral("sample-rate"),
                                        QStringLiteral("Sample rate written into the WAV files."),
                                        QStringLiteral("hz"), QStringLiteral("24000"));
    parser.addOptions(
        {runnerOption, modelsOption, framesOption, wavOption, formatOption, rateOption});
    parser.process(app);

    QTextStream out(stdout);
    // Without --runner, the executable named Corvane in this program's own directory is used.
    const QString runner =
        parser.isSet(runnerOption)
            ? parser.value(runnerOption)
            : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Corvane"));
    bool framesOk = false;
    const qint64 frames = parser.value(framesOption).toLongLong(&framesOk);
    bool rateOk = false;
    const int sampleRate = parser.value(rateOption).toInt(&rateOk);
    const QString models = parser.value(modelsOption);
    const QString format = parser.value(formatOption);
    // Any unparsable or non-positive number, or a models or format value other than the listed
    // ones, prints help to stderr and exits with 2 before any runner is started.
    if (!framesOk || frames <= 0 || !rateOk || sampleRate <= 0 ||
        (models != QLatin1String("representative") && models != QLatin1String("tiny")) ||
        (format != QLatin1String("pcm16") && format != QLatin1String("float"))) {
        std::fprintf(stderr, "%s\n", qPrintable(parser.helpText()));
        return 2;
    }

    out << "Starting " << QFileInfo(runner).absoluteFilePath() << "\n";
    out.flush();
    QString error;
    HostSession::Options options;
    options.runnerPath = runner;
    // launch returns an empty handle on failure, with error describing why; that exits with 1.
    auto session = HostSession::launch(options, &error);
    if (!session) {
        out << "Cannot start a session: " << error << "\n";
        return 1;
    }

    // tiny uses frames directly as its single-channel length; representative treats it as decoder
    // code frames.
    const ScenarioShapes shapes = models == QLatin1String("tiny")
                                      ? ScenarioShapes::tiny(frames)
                                      : ScenarioShapes::representative(frames);
    const ScenarioResult result = runScenario(*session, shapes, out);

    out << "\n";
    printTable(result, out);
    // ok starts from the scenario's verdict and can only be lowered by the WAV writes below.
    bool ok = result.allSucceeded();
    out << "\nVocoder speed (seconds of audio per second of wall time, the whole request as the "
           "host saw it):\n";
    // Each output's sample count gives its audio length, so 16384 samples at 24000 Hz is 0.683 s.
    // Dividing that by the host-side latency gives the real-time factor.
    for (const auto &[precision, samples, ns] :
         {std::tuple{"fp32", result.vocoderFp32.size(), result.vocoderFp32Ns},
          std::tuple{"fp16", result.vocoderFp16.size(), result.vocoderFp16Ns}}) {
        // An empty output means that precision failed, so there is no duration or factor to print.
        if (samples == 0) {
            out << "  " << precision << ": no audio (that vocoder step failed)\n";
            continue;
        }
        out << "  " << precision << ": " << samples
            << " samples = " << QString::number(double(samples) / sampleRate, 'f', 3)
            << " s of audio at " << sampleRate << " Hz in "
            << QString::number(double(ns) / 1e6, 'f', 2) << " ms: real-time factor "
            << QString::number(realTimeFactor(samples, sampleRate, ns), 'f', 1) << "\n";
    }
    if (parser.isSet(wavOption)) {
        out << "\n";
        if (models == QLatin1String("representative")) {
            out << "Note: the representative models have seeded random weights, not trained ones,\n"
                   "so the WAV files below hold noise, not speech (turn the volume down before "
                   "playing them).\n";
        }
        const auto wavFormat =
            format == QLatin1String("float") ? WavSampleFormat::Float32 : WavSampleFormat::Pcm16;
        const QString folder = parser.value(wavOption);
        // writeAudio is evaluated before "&& ok", so the fp16 file is still attempted after an
        // earlier failure.
        ok = writeAudio(folder, QStringLiteral("vocoder_fp32"), result.vocoderFp32, sampleRate,
                        wavFormat, out) &&
             ok;
        ok = writeAudio(folder, QStringLiteral("vocoder_fp16"), result.vocoderFp16, sampleRate,
                        wavFormat, out) &&
             ok;
    }
    out << (ok ? "\nSession complete.\n" : "\nSession had failures (see above).\n");
    // Exit 0 only when every step succeeded, the runner exited with 0 and any requested WAV files
    // were written; otherwise 1.
    return ok ? 0 : 1;
}
