#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// One tensor inside the process. `data` holds exactly as many values as the product of `shape`
// (one for a scalar, whose shape is empty), in row-major order, last dimension fastest.
// Copies share their storage until written.
struct TensorData
{
    QList<float> data;
    QList<qint64> shape;
};

// A tensor with the model input or output name it belongs to, as the model declares it.
struct NamedTensorData
{
    NamedTensorData() = default;
    NamedTensorData(const QByteArray &tensorName, const TensorData &tensor)
        : data(tensor.data), shape(tensor.shape), name(tensorName)
    {
    }

    QList<float> data;
    QList<qint64> shape;
    QByteArray name;
};

// The three models the backend runs.
enum class TessalModel
{
    DCAE,
    Mel2Pitch,
    Vocoder,
};
inline constexpr int kTessalModelCount = 3;

// The model's name as requests and log lines call it: "DCAE", "Mel2Pitch" or "Vocoder".
inline const char *tessalModelName(TessalModel model)
{
    switch (model) {
        case TessalModel::DCAE:
            return "DCAE";
        case TessalModel::Mel2Pitch:
            return "Mel2Pitch";
        case TessalModel::Vocoder:
            return "Vocoder";
    }
    return "unknown";
}

// What the runner service runs the three models through. The object behind it belongs to the
// application registry, never to a caller. Every operation but releaseIdleMemory is called from
// one thread; the sessions must not be released or the vocoder replaced while a run is in
// progress.
class TessalInferenceBackend
{
public:
    TessalInferenceBackend() = default;
    TessalInferenceBackend(const TessalInferenceBackend &) = delete;
    TessalInferenceBackend &operator=(const TessalInferenceBackend &) = delete;

    // Each run loads the sessions first when there are none, and returns the model's first
    // output, or an empty tensor when the model gives none. Throws a standard exception when
    // the run fails or the sessions cannot be loaded.
    virtual TensorData runDCAEInference(const TensorData &codes) = 0;
    virtual TensorData runMel2PitchInference(const TensorData &mel) = 0;
    // Parameter order mel, pulse, noise, in: the order the host's request lists them.
    virtual TensorData runVocoderInference(const TensorData &mel, const TensorData &pulse,
                                           const TensorData &noise, const TensorData &in) = 0;

    // Loads the three sessions unless they exist; throws, leaving none, when they cannot be.
    virtual void ensureSessions() = 0;
    // Drops the sessions; a later operation loads them again. Nothing happens without them.
    virtual void releaseSessions() = 0;
    // Makes the vocoder run at `precision` ("fp16" or "fp32"). False when that vocoder cannot
    // be loaded; the one loaded before stays in use.
    virtual bool ensureVocoderSession(const QString &precision) = 0;
    // Gives back to the system the memory that `model`'s runs left unused (what its session
    // keeps for the next run included). For a moment the model is idle: its next run has to take
    // that memory again. May be called from one other thread while runs of any model go on;
    // releasing the sessions or replacing the vocoder waits for it. Throws a standard exception
    // when that fails. Backends that keep nothing do nothing.
    virtual void releaseIdleMemory(TessalModel model) { Q_UNUSED(model); }

    virtual ~TessalInferenceBackend() = default;
};
