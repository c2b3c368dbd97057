#pragma once

#include <memory>
#include <optional>

#include <QMutex>
#include <QString>
#include <QStringList>

#include <onnxruntime_cxx_api.h>

#include "Component/Service/MLService/MLOnnxUtils.h"

#include "Component/Service/MLService/TessalSynth/TessalInferenceBackend.h"

// The backend on ONNX Runtime. A singleton of the application registry (registered after the
// runtime environment, so it and its sessions are destroyed first). It owns at most one
// SessionHolder, built on first need and deleted by releaseSessions.
//
// Threads: every operation but releaseIdleMemory is meant for the service's main thread. The
// mutex guards the creation and deletion of the holder and the shapes the models served; runs
// use the sessions without a lock, so the sessions must not be released or the vocoder replaced
// while a run is in progress. An idle release, on its own thread, runs beside them (the runtime
// takes concurrent runs of one session) and holds the idle-release mutex, which releasing the
// sessions and replacing the vocoder take first.
class TessalInferenceOnnxBackend : public TessalInferenceBackend
{
public:
    class SessionHolder;

    TessalInferenceOnnxBackend();
    ~TessalInferenceOnnxBackend() override;

    // Created and registered on first call; null only when the application registry is gone.
    static TessalInferenceOnnxBackend *instance();

    TensorData runDCAEInference(const TensorData &codes) override;
    TensorData runMel2PitchInference(const TensorData &mel) override;
    TensorData runVocoderInference(const TensorData &mel, const TensorData &pulse,
                                   const TensorData &noise, const TensorData &in) override;
    void ensureSessions() override;
    void releaseSessions() override;
    bool ensureVocoderSession(const QString &precision) override;
    // Shrinks `model`'s memory arena to what values still use, through a run of the smallest
    // inputs that model's session has served, then returns the C library's freed memory. A
    // session that has served nothing keeps nothing to give back. Throws Ort::Exception when the
    // runtime refuses that run (the C library's memory still goes back).
    void releaseIdleMemory(TessalModel model) override;

private:
    // The holder, built under the mutex when there is none; exceptions of its constructor
    // pass through and leave none.
    SessionHolder *sessionHolder();

    // Keeps the smallest inputs `model`'s session has served so far: the only shapes an idle
    // release can be sure it takes.
    void noteServed(TessalModel model, const QList<NamedTensorData> &inputs);

    QMutex m_idleReleaseMutex;
    QMutex m_mutex;
    std::unique_ptr<SessionHolder> m_sessionHolder;
    // Per model, the inputs of its session's smallest run (empty: none yet).
    QList<MLOnnxUtils::NamedShape> m_smallestServed[kTessalModelCount];
};

// The three model sessions, loaded from the folder "tessal" beside the executable, and the
// precision text of the loaded vocoder. Never copied or moved.
class TessalInferenceOnnxBackend::SessionHolder
{
public:
    // Loads the decoder, the mel-to-pitch estimator and the vocoder at the configured precision.
    // Throws MLOnnxUtils::OnnxEnvInitializationFailed, MLOnnxUtils::SessionCreateFailed, or the
    // runtime's Ort::Exception (provider list unreadable, decoder or mel-to-pitch refused).
    SessionHolder();
    ~SessionHolder();
    SessionHolder(const SessionHolder &) = delete;
    SessionHolder &operator=(const SessionHolder &) = delete;

    // True when the vocoder for `precision` is loaded afterwards; a failed reload keeps the old
    // session and precision.
    bool ensureVocoderSession(const QString &precision);

    // The session of `model`.
    Ort::Session &session(TessalModel model);

    QMutex m_mutex;
    // Read by the backend's runs without the mutex.
    Ort::Session m_dcaeSession{nullptr};
    Ort::Session m_mel2PitchSession{nullptr};
    Ort::Session m_vocoderSession{nullptr};
    QString m_vocoderPrecision;

private:
    bool recreateVocoderSession(const QString &precision);
    static QString determineInitialVocoderPrecision();
};

// "nvidia", "intel", "amd" or "unknown": the vendor named by the first graphics adapter.
QString gpuVendor();

// New session options: two intra- and two inter-operation threads, runs without a planned
// memory pattern (see the definition), and the execution provider
// of the vendor (OpenVINO on Intel, with precision FP16 when `fp16`, else FP32; DirectML
// otherwise). A provider this runtime build does not offer is left out with a warning and the
// runtime's CPU provider serves. Throws Ort::Exception when a runtime call fails.
Ort::SessionOptions createSessionOptionsForPrecision(bool fp16);

// "kestrel_vocoder_fp32.onnx" for exactly "fp32", else "kestrel_vocoder_fp16.onnx".
QString vocoderModelFile(const QString &precision);

// Test seam: the provider names that count as offered when deciding whether to append one
// (nullopt: ask the runtime). Lets a test reach the runtime's own append failures.
void setOfferedExecutionProvidersForTesting(std::optional<QStringList> providers);
