#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>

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

// A session of one model outside the backend: a fresh one on its way in, made off the main
// thread for an idle give-back, or the one it replaced on its way out. Destroying it frees that
// session and everything it holds, which may take a while for a large arena.
class TessalIdleSession
{
public:
    virtual ~TessalIdleSession() = default;
};

// What makeIdleSession throws when the fresh session cannot be made this time for a cause that
// may pass (what it is made from moved while it was read): the give-back is tried again later.
class TessalIdleSessionPostponed : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// What the runner service runs the three models through. The object behind it belongs to the
// application registry, never to a caller. Every operation but makeIdleSession is called from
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
    // The idle give-back, in three steps: what `model`'s session holds beyond what it held when
    // it was made (its runs' memory, kept for the next run), in bytes, 0 without sessions or
    // once a fresh session was refused for a cause that lasts until the session is made anew; a
    // fresh session of `model`, made as the one in use was, on a thread of its own beside runs
    // of any model (null: no sessions; throws a standard exception when it cannot be made,
    // TessalIdleSessionPostponed when it cannot be made now but may be later); and
    // back on this thread, between runs, its installation in the place of the session it was
    // made from, when that session is still in use. The installation returns what to destroy
    // off this thread: the session replaced, or `fresh` itself when that model's session changed
    // meanwhile. Backends that keep nothing do nothing.
    virtual std::int64_t idleMemoryBytes(TessalModel model)
    {
        Q_UNUSED(model);
        return 0;
    }
    virtual std::unique_ptr<TessalIdleSession> makeIdleSession(TessalModel model)
    {
        Q_UNUSED(model);
        return {};
    }
    virtual std::unique_ptr<TessalIdleSession> installIdleSession(
        std::unique_ptr<TessalIdleSession> fresh)
    {
        return fresh;
    }

    virtual ~TessalInferenceBackend() = default;
};
