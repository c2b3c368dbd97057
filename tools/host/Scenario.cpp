/*
 * Drives one scripted host session against the runner and records what came back. runScenario
 * sends handshake, init, the three inference requests and the teardown in a fixed order through
 * HostSession. It appends each Reply to a ScenarioResult and prints it at once through printStep,
 * and printTable later renders the same steps as an aligned table. The synthetic inputs come from
 * pulseTrain, seededNoise and sine, which depend only on their arguments, so two runs with the
 * same shapes send identical tensors. realTimeFactor turns a sample count and a latency into
 * seconds of audio per wall second.
 */
#include "Scenario.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvanehost {

// For codeFrames 16 this gives codes [1, 32, 16]. With the fourfold mel fallback and a hop of 256,
// the vocoder then gets 64 mel frames and 16384 excitation samples.
ScenarioShapes ScenarioShapes::representative(qint64 codeFrames)
{
    return ScenarioShapes{{1, 32, codeFrames}, 80, 256};
}

// One mel channel and a hop of 1 keep every tensor at [1, 1, frames], so the excitation length
// equals the mel frame count.
ScenarioShapes ScenarioShapes::tiny(qint64 frames)
{
    return ScenarioShapes{{1, 1, frames}, 1, 1};
}

bool ScenarioResult::allSucceeded() const
{
    // An empty step list passes this check, so success then rests only on the runner having ended
    // with exit code 0.
    const bool stepsOk = std::all_of(steps.begin(), steps.end(), [](const ScenarioStep &s) {
        return s.reply.delivered && s.reply.success;
    });
    return stepsOk && runnerEnded && runnerExitCode == 0;
}

QList<float> pulseTrain(qint64 samples, qint64 period)
{
    QList<float> out(samples, 0.0f);
    // A period of zero or less steps by 1 and sets every sample. For 1000 samples and period 200
    // the ones land at 0, 200, 400, 600 and 800.
    for (qint64 i = 0; i < samples; i += std::max<qint64>(1, period)) {
        out[i] = 1.0f;
    }
    return out;
}

QList<float> seededNoise(qint64 samples, quint32 seed, float amplitude)
{
    QList<float> out(samples);
    quint32 state = seed;
    for (float &v : out) {
        state = state * 1664525u + 1013904223u;  // fixed LCG: the same inputs on every run
        // The top 24 bits of the state divided by 2^24 lie in [0, 1). Doubling and subtracting 1
        // maps them to [-1, 1), and amplitude then scales that range.
        v = amplitude * (float(state >> 8) / float(1u << 24) * 2.0f - 1.0f);
    }
    return out;
}

QList<float> sine(qint64 samples, double cyclesPerSample, float amplitude)
{
    QList<float> out(samples);
    for (qint64 i = 0; i < samples; ++i) {
        // Phase is computed from the index each time rather than accumulated, so it does not drift
        // over long buffers. 220/24000 cycles per sample is 220 Hz when played at 24 kHz.
        out[i] = amplitude * float(std::sin(2.0 * std::numbers::pi * cyclesPerSample * double(i)));
    }
    return out;
}

double realTimeFactor(qint64 samples, int sampleRate, qint64 wallNs)
{
    // Any non-positive argument returns 0 instead of dividing by zero or giving a negative factor.
    if (samples <= 0 || sampleRate <= 0 || wallNs <= 0) {
        return 0.0;
    }
    // Audio seconds over wall seconds: 24000 samples at 24000 Hz made in 500,000,000 ns gives 1 s
    // / 0.5 s = 2.
    return (double(samples) / double(sampleRate)) / (double(wallNs) / 1e9);
}

namespace {

qint64 elementCount(const QList<qint64> &shape)
{
    // Product of all dimensions: an empty shape yields 1 and any zero dimension yields 0. For [1,
    // 32, 16] this is 512.
    qint64 n = 1;
    for (const qint64 d : shape) {
        n *= d;
    }
    return n;
}

void printStep(int index, const ScenarioStep &step, QTextStream &out)
{
    const Reply &r = step.reply;
    // The index is 1-based, as record passes the step count after appending.
    out << QStringLiteral("[%1] %2").arg(index).arg(step.name) << " -> ";
    if (!r.delivered) {
        out << "NO REPLY: " << r.transportError;
    } else if (r.success) {
        out << "success";
    } else {
        out << "failed: \"" << r.error << "\"";
    }
    if (r.hasOutput) {
        out << ", output " << shapeText(r.outputShape) << " (" << r.outputByteSize << " bytes)";
    }
    out << QStringLiteral(", %1 ms").arg(double(r.latencyNs) / 1e6, 0, 'f', 2) << "\n";
    for (const RunnerLogLine &line : r.logs) {
        // Drops the first four characters of levelName's text and pads the rest to eight columns
        // so the messages line up.
        out << "      " << levelName(line.level).mid(4).leftJustified(8) << line.message << "\n";
    }
    for (const QString &event : r.analytics) {
        out << "      analytics " << event << "\n";
    }
    out.flush();
}

}  // namespace

ScenarioResult runScenario(HostSession &session, const ScenarioShapes &shapes, QTextStream &out)
{
    ScenarioResult result;
    // Appends first, then prints and returns the stored reply, so the printed index is the new
    // step count and callers can inspect the reply they just recorded.
    const auto record = [&](const QString &name, Reply reply) {
        result.steps.append({name, std::move(reply)});
        printStep(int(result.steps.size()), result.steps.last(), out);
        return result.steps.last().reply;
    };

    out << "Session " << session.runner().sessionId() << ", runner pid " << session.runner().pid()
        << "\n";
    record(QStringLiteral("CONTROL_VERSION_HANDSHAKE 1.0.0"), session.handshake(1, 0, 0));
    record(QStringLiteral("CONTROL_INIT"), session.control(corvane::CONTROL_INIT));

    // The decoder's mel feeds the other two models, as it would in a host's pipeline.
    HostTensor codes{seededNoise(elementCount(shapes.codesShape), 7, 1.0f), shapes.codesShape,
                     QStringLiteral("codes")};
    const Reply decoded =
        record(QStringLiteral("INFERENCE_DCAE"), session.infer(corvane::INFERENCE_DCAE, {codes}));
    HostTensor mel;
    mel.name = QStringLiteral("mel");
    // The decoder's output is reused as mel only when it succeeded, is rank 3 and carries exactly
    // as many floats as its shape says; otherwise a seeded noise mel is built.
    if (decoded.success && decoded.outputShape.size() == 3 &&
        decoded.output.size() == elementCount(decoded.outputShape)) {
        mel.data = decoded.output;
        mel.shape = decoded.outputShape;
    } else {
        // Fallback mel length is the codes' third dimension (1 if the shape is shorter) times 4
        // when hop exceeds 1. Representative with 16 code frames gives [1, 80, 64], and tiny keeps
        // [1, 1, frames].
        const qint64 frames = shapes.codesShape.value(2, 1) * (shapes.hop > 1 ? 4 : 1);
        mel.shape = {1, shapes.melChannels, frames};
        mel.data = seededNoise(elementCount(mel.shape), 11, 1.0f);
    }
    record(QStringLiteral("INFERENCE_MEL2PITCH"),
           session.infer(corvane::INFERENCE_MEL2PITCH, {mel}));

    // Excitation length follows the mel actually sent: 64 mel frames times a hop of 256 is 16384
    // samples.
    const qint64 samples = mel.shape.value(2, 1) * shapes.hop;
    const QList<qint64> excitationShape{1, 1, samples};
    const HostTensor pulse{pulseTrain(samples, 200), excitationShape, QStringLiteral("pulse")};
    const HostTensor noise{seededNoise(samples, 3, 0.1f), excitationShape, QStringLiteral("noise")};
    const HostTensor in{sine(samples, 220.0 / 24000.0, 0.1f), excitationShape,
                        QStringLiteral("in")};
    // Only the shape is rewritten; the mel data stays as built above.
    if (shapes.hop == 1) {
        // The tiny vocoder adds its inputs elementwise: the mel must have their shape.
        mel.shape = excitationShape;
    }

    // fp32 runs before fp16, and each is preceded by its own ensure request.
    for (const QString &precision : {QStringLiteral("fp32"), QStringLiteral("fp16")}) {
        record(QStringLiteral("CONTROL_ENSURE_VOCODER %1").arg(precision),
               session.control(corvane::CONTROL_ENSURE_VOCODER, precision));
        const Reply audio =
            record(QStringLiteral("INFERENCE_VOCODER (%1)").arg(precision),
                   session.infer(corvane::INFERENCE_VOCODER, {mel, pulse, noise, in}));
        // Picks the result fields through a conditional lvalue. A failed vocoder reply stores an
        // empty list, which main reads as no audio, while the latency is kept either way.
        const bool fp32 = precision == QLatin1String("fp32");
        (fp32 ? result.vocoderFp32 : result.vocoderFp16) =
            audio.success ? audio.output : QList<float>();
        (fp32 ? result.vocoderFp32Ns : result.vocoderFp16Ns) = audio.latencyNs;
    }

    record(QStringLiteral("CONTROL_RELEASE_SESSIONS"),
           session.control(corvane::CONTROL_RELEASE_SESSIONS));
    Reply shutdownReply;
    // shutdown waits up to 10000, reported below as 10 s, and fills runnerExitCode and
    // shutdownReply through pointers. The reply is recorded after the call, so it appears as the
    // final step.
    result.runnerEnded = session.shutdown(10000, &result.runnerExitCode, &shutdownReply);
    record(QStringLiteral("CONTROL_SHUTDOWN"), shutdownReply);
    out << (result.runnerEnded
                ? QStringLiteral("Runner ended with exit code %1\n").arg(result.runnerExitCode)
                : QStringLiteral("Runner did not end within 10 s\n"));
    return result;
}

void printTable(const ScenarioResult &result, QTextStream &out)
{
    const QStringList header{QStringLiteral("#"),          QStringLiteral("step"),
                             QStringLiteral("result"),     QStringLiteral("output shape"),
                             QStringLiteral("latency ms"), QStringLiteral("log lines")};
    QList<QStringList> rows;
    for (int i = 0; i < result.steps.size(); ++i) {
        const Reply &r = result.steps[i].reply;
        const QString outcome = !r.delivered ? QStringLiteral("no reply")
                                : r.success  ? QStringLiteral("success")
                                             : QStringLiteral("failed: ") + r.error;
        rows.append({QString::number(i + 1), result.steps[i].name, outcome,
                     r.hasOutput ? shapeText(r.outputShape) : QStringLiteral("-"),
                     QString::number(double(r.latencyNs) / 1e6, 'f', 2),
                     QString::number(r.logs.size())});
    }
    QList<int> widths;
    // Each column is as wide as its widest cell, header included.
    for (int c = 0; c < header.size(); ++c) {
        int w = int(header[c].size());
        for (const QStringList &row : rows) {
            w = std::max(w, int(row[c].size()));
        }
        widths.append(w);
    }
    const auto printRow = [&](const QStringList &row) {
        for (int c = 0; c < row.size(); ++c) {
            // Numbers right-aligned, text left-aligned.
            const bool numeric = c == 0 || c == 4 || c == 5;
            // The first column has no separator. Each later one is preceded by " | ", three
            // characters, matching the "-+-" joints of the rule line.
            out << (c ? " | " : "")
                << (numeric ? row[c].rightJustified(widths[c]) : row[c].leftJustified(widths[c]));
        }
        out << "\n";
    };
    printRow(header);
    QStringList rule;
    for (int w : widths) {
        rule.append(QString(w, QLatin1Char('-')));
    }
    out << rule.join(QStringLiteral("-+-")) << "\n";
    for (const QStringList &row : rows) {
        printRow(row);
    }
    out.flush();
}

}  // namespace corvanehost
