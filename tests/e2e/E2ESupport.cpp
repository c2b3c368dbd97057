/*
 * Helpers shared by the end-to-end tests: every path is built from the folder named by
 * CORVANE_TEST_BIN_DIR, and sessions start either on the build's runner or on a RunnerSandbox's
 * private copy of it. A sandbox is constructed, filled through addModel or the four-file helpers,
 * and only then launched. Launch and copy failures are reported with non-fatal expectations, so
 * callers still check the returned pointer or flag. representativeVocoder builds a raw vocoder
 * request, and roundTripHalf predicts half-precision results without the runtime.
 */
#include "E2ESupport.h"

#include <cmath>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace e2e {

QString binDir()
{
    const QByteArray dir = qgetenv("CORVANE_TEST_BIN_DIR");
    return QString::fromLocal8Bit(dir);
}

QString runnerPath()
{
    return QDir(binDir()).filePath(QStringLiteral("Corvane"));
}

QString tinyModelsDir()
{
    return QDir(binDir()).filePath(QStringLiteral("tessal"));
}

QString representativeModelsDir()
{
    return QDir(binDir()).filePath(QStringLiteral("../models/representative/tessal"));
}

QString brokenModelsDir()
{
    return QDir(binDir()).filePath(QStringLiteral("../models/broken"));
}

// Uses the default Options apart from the runner path; EXPECT_NE marks the test failed but still
// returns the null pointer, so callers follow up with ASSERT_NE.
std::unique_ptr<corvanehost::HostSession> launchTinySession()
{
    corvanehost::HostSession::Options options;
    options.runnerPath = runnerPath();
    QString error;
    auto session = corvanehost::HostSession::launch(options, &error);
    EXPECT_NE(session, nullptr) << "cannot start " << options.runnerPath.toStdString() << ": "
                                << error.toStdString();
    return session;
}

RunnerSandbox::RunnerSandbox()
{
    // m_valid stays false when the temporary folder or its tessal/ subfolder cannot be made, and
    // also when the copy or permission change below fails.
    if (!m_dir.isValid() || !QDir(m_dir.path()).mkdir(QStringLiteral("tessal"))) {
        return;
    }
    // A copy, not a link: the runner finds its models folder through its own executable's path.
    m_valid =
        QFile::copy(runnerPath(), runner()) &&
        QFile::setPermissions(runner(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString RunnerSandbox::runner() const
{
    return m_dir.filePath(QStringLiteral("Corvane"));
}

QString RunnerSandbox::modelsDir() const
{
    return m_dir.filePath(QStringLiteral("tessal"));
}

bool RunnerSandbox::addModel(const QString &fromDir, const QString &fileName, const QString &asName)
{
    const QString target = QDir(modelsDir()).filePath(asName.isEmpty() ? fileName : asName);
    // QFile::copy refuses to overwrite an existing file, so an earlier copy under the same name is
    // removed first; that is what lets a test replace a model.
    QFile::remove(target);
    return QFile::copy(QDir(fromDir).filePath(fileName), target);
}

bool RunnerSandbox::addModels(const QString &fromDir)
{
    bool ok = true;
    for (const char *name : {"kestrel_decoder_fp16.onnx", "kestrel_pitch_fp32.onnx",
                             "kestrel_vocoder_fp16.onnx", "kestrel_vocoder_fp32.onnx"}) {
        const bool added = addModel(fromDir, QString::fromLatin1(name));
        EXPECT_TRUE(added) << "cannot copy " << name << " from " << fromDir.toStdString();
        // Each of the four copies is attempted and reported even after an earlier one fails; the
        // result is true only if all succeeded.
        ok = added && ok;
    }
    return ok;
}

bool RunnerSandbox::addTinyModels()
{
    return addModels(tinyModelsDir());
}

bool RunnerSandbox::addRepresentativeModels()
{
    return addModels(representativeModelsDir());
}

std::unique_ptr<corvanehost::HostSession> RunnerSandbox::launch(std::optional<int> timeoutMs)
{
    corvanehost::HostSession::Options options;
    options.runnerPath = runner();
    if (timeoutMs) {
        options.startTimeoutMs = *timeoutMs;
        options.requestTimeoutMs = *timeoutMs;
    }
    QString error;
    auto session = corvanehost::HostSession::launch(options, &error);
    EXPECT_NE(session, nullptr) << "cannot start the sandboxed runner: " << error.toStdString();
    return session;
}

corvanehost::Reply representativeVocoder(corvanehost::HostSession &session, qint64 frames,
                                         qint64 surplusSamples)
{
    // The zero-filled inputs start at this offset, the end of the request area, so all three lie
    // past it.
    constexpr quint64 kRequestArea = 67108864;
    // For frames = 2 and no surplus: 512 samples, a mel of 160 floats (640 bytes, shape {1, 80,
    // 2}) and three zero inputs of 2048 bytes each, shape {1, 1, 512}.
    const qint64 samples = frames * 256 + surplusSamples;
    QList<float> mel(80 * frames);
    for (qsizetype i = 0; i < mel.size(); ++i) {
        // A sawtooth that starts at -0.5 and restarts every 101 values, so index 0 and index 101
        // both give -0.5.
        mel[i] = float(i % 101) / 101.0f - 0.5f;
    }
    const corvanehost::RawInput zeros{kRequestArea, quint64(samples) * 4, {1, 1, samples}, {}};
    return session.inferRaw(
        corvane::INFERENCE_VOCODER,
        {{0, quint64(mel.size()) * 4, {1, 80, frames}, "mel"}, zeros, zeros, zeros}, mel);
}

QStringList linesContaining(const corvanehost::Reply &reply, const QString &needle)
{
    QStringList lines;
    for (const corvanehost::RunnerLogLine &line : reply.logs) {
        if (line.message.contains(needle)) {
            lines.append(line.message);
        }
    }
    return lines;
}

float roundTripHalf(float value)
{
    // Written out by hand rather than taken from the runtime, so the test predicts the result
    // on its own.
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const std::uint32_t sign = bits & 0x80000000u;
    const float magnitude = std::fabs(value);
    float result;
    if (std::isnan(value)) {
        return value;
    }
    if (magnitude >= 65520.0f) {  // rounds past the largest half, 65504
        result = INFINITY;
    } else if (magnitude < std::ldexp(1.0f, -14)) {
        // Subnormal halves: multiples of 2^-24.
        result = std::nearbyint(magnitude * std::ldexp(1.0f, 24)) * std::ldexp(1.0f, -24);
    } else {
        // Normal halves carry 11 significant bits, so the spacing is 2^(exponent - 11); for 1/3
        // the exponent is -1, the step 2^-12, and 1365.33 rounds to 1365, giving 0.33325195.
        int exponent;
        std::frexp(magnitude, &exponent);  // magnitude = m * 2^exponent, m in [0.5, 1)
        const float step = std::ldexp(1.0f, exponent - 11);  // 10 fraction bits
        // nearbyint rounds in the current mode, by default to nearest with ties to even, the
        // rounding the conversion being predicted uses.
        result = std::nearbyint(magnitude / step) * step;
    }
    return sign ? -result : result;
}

}  // namespace e2e
