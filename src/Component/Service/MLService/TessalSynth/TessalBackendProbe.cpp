// Test helper program: runs the backend in a process of its own, so a test can place it in a
// temporary folder beside a "tessal" folder of its choosing (the models are found beside the
// executable). Executes its arguments in order and prints one line per log message and per
// step on standard output:
//   LOG <type> <text>           type: debug, info, warning, critical
//   RESULT <step> <outcome>     outcome: "ok", a value, or "throws <class> <what>"
// Steps: config=<text> (installs a configuration adapter), adapter=<description> (adds a
// fixed graphics adapter), ensureSessions, release, vocoder=<precision>, runPitch, runVocoder,
// dllDirs, hideModels (renames the "tessal" folder beside the program). The backend is created
// by the first step that uses it.

#include <cstdio>
#include <typeinfo>

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <onnxruntime_cxx_api.h>

#include "Component/Service/MLService/Corvane/Adapters/DravikSlots.h"
#include "Component/Service/MLService/MLException.h"
#include "Component/Service/MLService/TessalSynth/TessalInferenceOnnxBackend.h"
#include "Foundation/Platform/DllSearchPath.h"
#include "Foundation/Platform/GraphicsAdapters.h"

namespace {

class FixedConfig : public IDravikConfig
{
public:
    explicit FixedConfig(const QString &value) : m_value(value) {}
    QString value() override { return m_value; }

private:
    QString m_value;
};

void printLine(const QString &line)
{
    QString flat = line;
    flat.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    std::fputs(flat.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void handler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    const char *name = type == QtDebugMsg     ? "debug"
                       : type == QtInfoMsg    ? "info"
                       : type == QtWarningMsg ? "warning"
                                              : "critical";
    printLine(QStringLiteral("LOG %1 %2").arg(QString::fromLatin1(name), text));
}

QString describe(const std::exception &e)
{
    const char *kind = "std::exception";
    if (dynamic_cast<const MLOnnxUtils::SessionCreateFailed *>(&e)) {
        kind = "SessionCreateFailed";
    } else if (dynamic_cast<const MLOnnxUtils::OnnxEnvInitializationFailed *>(&e)) {
        kind = "OnnxEnvInitializationFailed";
    } else if (dynamic_cast<const MLInferenceException *>(&e)) {
        kind = "MLInferenceException";
    } else if (dynamic_cast<const Ort::Exception *>(&e)) {
        kind = "Ort::Exception";
    }
    return QStringLiteral("throws %1 %2")
        .arg(QString::fromLatin1(kind), QString::fromUtf8(e.what()));
}

QString values(const TensorData &tensor)
{
    QStringList parts;
    for (float v : tensor.data) {
        parts << QString::number(v);
    }
    return parts.join(QLatin1Char(','));
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(handler);
    std::unique_ptr<FixedConfig> config;
    std::vector<platform::GraphicsAdapter> adapters;

    const QStringList steps = app.arguments().mid(1);
    for (const QString &step : steps) {
        QString outcome = QStringLiteral("ok");
        try {
            const auto backend = [] { return TessalInferenceOnnxBackend::instance(); };
            if (step.startsWith(QLatin1String("config="))) {
                config = std::make_unique<FixedConfig>(step.mid(7));
                setConfig(config.get());
            } else if (step.startsWith(QLatin1String("adapter="))) {
                adapters.push_back({step.mid(8).toStdString(), 0, false});
                platform::setGraphicsAdaptersForTesting(adapters);
            } else if (step == QLatin1String("ensureSessions")) {
                backend()->ensureSessions();
            } else if (step == QLatin1String("release")) {
                backend()->releaseSessions();
            } else if (step.startsWith(QLatin1String("vocoder="))) {
                outcome = backend()->ensureVocoderSession(step.mid(8)) ? QStringLiteral("true")
                                                                       : QStringLiteral("false");
            } else if (step == QLatin1String("runPitch")) {
                outcome = values(backend()->runMel2PitchInference(TensorData{{1.0f, 2.0f}, {2}}));
            } else if (step == QLatin1String("runVocoder")) {
                // mel, pulse, noise, in
                outcome = values(backend()->runVocoderInference(
                    TensorData{{1.0f}, {1}}, TensorData{{2.0f}, {1}}, TensorData{{3.0f}, {1}},
                    TensorData{{0.0f}, {1}}));
            } else if (step == QLatin1String("hideModels")) {
                QDir folder(QCoreApplication::applicationDirPath());
                outcome = folder.rename(QStringLiteral("tessal"), QStringLiteral("tessal.hidden"))
                              ? QStringLiteral("ok")
                              : QStringLiteral("failed");
            } else if (step == QLatin1String("dllDirs")) {
                QStringList folders;
                for (const std::string &folder : platform::dllDirectories()) {
                    folders << QString::fromStdString(folder);
                }
                outcome = folders.join(QLatin1Char(';'));
            } else {
                outcome = QStringLiteral("unknown step");
            }
        } catch (const std::exception &e) {
            outcome = describe(e);
        }
        printLine(QStringLiteral("RESULT %1 %2").arg(step, outcome));
    }
    setConfig(nullptr);
    return 0;
}
