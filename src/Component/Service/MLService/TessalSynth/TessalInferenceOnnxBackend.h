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
// Threads: every operation but makeIdleSession is meant for the service's main thread. The
// mutex guards the holder's creation and deletion and the sessions' replacement; runs use the
// sessions without a lock, so the sessions must not be released or replaced while a run is in
// progress. makeIdleSession, on its own thread, takes under the mutex only what it needs to make
// a session of its own (the kept model file and options), so nothing on the main thread waits
// for it; a session made while its model's session changed is never installed.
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
    // A fresh session gives back everything: the arena of the session it replaces, with the
    // blocks a run's output or a failed run left in it, and the session's other buffers. Made
    // from the model file the session in use read (kept open) with its options, it computes the
    // same; a file whose bytes were written in place since is refused, and the model then holds
    // nothing to give back until its session is made anew. One whose times moved while the fresh
    // session read it postpones the give-back.
    std::int64_t idleMemoryBytes(TessalModel model) override;
    std::unique_ptr<TessalIdleSession> makeIdleSession(TessalModel model) override;
    std::unique_ptr<TessalIdleSession> installIdleSession(
        std::unique_ptr<TessalIdleSession> fresh) override;

private:
    // The holder, built under the mutex when there is none; exceptions of its constructor
    // pass through and leave none.
    SessionHolder *sessionHolder();

    QMutex m_mutex;
    std::unique_ptr<SessionHolder> m_sessionHolder;
    // Counts, per model, every change of its session (a holder made or deleted for all three,
    // the vocoder replaced for the vocoder alone), so that a fresh session made before one is
    // never installed after it, and another model's change leaves it good.
    quint64 m_sessionChanges[kTessalModelCount] = {};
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

    // How `model`'s session was made: the model file it read, kept open, and its options; and
    // its arena's size once made. A fresh session for an idle give-back is made the same way.
    struct Origin
    {
        std::shared_ptr<const MLOnnxUtils::ModelFile> file;
        std::shared_ptr<const Ort::SessionOptions> options;
        std::int64_t arenaBytes = 0;
    };
    Origin m_origins[kTessalModelCount];

    QMutex m_mutex;
    // Read by the backend's runs without the mutex.
    Ort::Session m_dcaeSession{nullptr};
    Ort::Session m_mel2PitchSession{nullptr};
    Ort::Session m_vocoderSession{nullptr};
    QString m_vocoderPrecision;

private:
    bool recreateVocoderSession(const QString &precision);
    // A session from the file at `path` with `options`, and in `origin` how it was made. Throws
    // as MLOnnxUtils::createSession does.
    static Ort::Session createSession(const QString &path,
                                      std::shared_ptr<const Ort::SessionOptions> options,
                                      Origin &origin);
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
