#pragma once

#include <QList>
#include <QString>
#include <QTextStream>

#include "HostSession.h"

namespace corvanehost {

// Tensor shapes the scenario sends. The representative models want [1, 32, T] codes, an
// 80-channel mel and excitation signals 256 samples per mel frame; the tiny models take any
// shape as long as the vocoder's four inputs agree.
struct ScenarioShapes
{
    QList<qint64> codesShape;
    qint64 melChannels = 80;
    qint64 hop = 256;  // excitation samples per mel frame

    static ScenarioShapes representative(qint64 codeFrames);
    static ScenarioShapes tiny(qint64 frames);
};

struct ScenarioStep
{
    QString name;  // e.g. "CONTROL_INIT", "INFERENCE_VOCODER (fp16)"
    Reply reply;
};

struct ScenarioResult
{
    QList<ScenarioStep> steps;
    bool runnerEnded = false;
    int runnerExitCode = -1;
    QList<float> vocoderFp32;  // the two vocoder outputs, empty when that step failed
    QList<float> vocoderFp16;
    qint64 vocoderFp32Ns = 0;  // those two requests as the host saw them (Reply::latencyNs)
    qint64 vocoderFp16Ns = 0;

    // Every step answered with success and the runner ended with exit code 0.
    bool allSucceeded() const;
};

// The deterministic synthetic excitation the scenario sends the vocoder: a pulse train, noise
// and a sine, each `samples` long.
QList<float> pulseTrain(qint64 samples, qint64 period);
QList<float> seededNoise(qint64 samples, quint32 seed, float amplitude);
QList<float> sine(qint64 samples, double cyclesPerSample, float amplitude);

// Seconds of audio per second of wall time for `samples` samples at `sampleRate` made in
// `wallNs`; 0 when there is no audio, no sample rate or no time to divide by.
double realTimeFactor(qint64 samples, int sampleRate, qint64 wallNs);

// Handshake, init, each model on synthetic inputs (the decoder's mel feeds the estimator and
// the vocoder), the vocoder at fp32 then fp16, release, shutdown. Each step is printed to `out`
// as it completes, with the log lines that came back.
ScenarioResult runScenario(HostSession &session, const ScenarioShapes &shapes, QTextStream &out);

// The per-step table.
void printTable(const ScenarioResult &result, QTextStream &out);

}  // namespace corvanehost
