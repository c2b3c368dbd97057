#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <QByteArray>
#include <QList>
#include <QString>

#include <onnxruntime_cxx_api.h>

#include "Component/Service/MLService/TessalSynth/TessalInferenceBackend.h"
#include "Foundation/Platform/ScopedFd.h"

// The 64-bit integer counterparts of TensorData and NamedTensorData.
struct Int64TensorData
{
    QList<qint64> data;
    QList<qint64> shape;
};

struct NamedInt64TensorData
{
    NamedInt64TensorData() = default;
    NamedInt64TensorData(const QByteArray &tensorName, const Int64TensorData &tensor)
        : data(tensor.data), shape(tensor.shape), name(tensorName)
    {
    }

    QList<qint64> data;
    QList<qint64> shape;
    QByteArray name;
};

namespace MLOnnxUtils {

// A model file kept open as a session was first made from it, so that a later session of the
// same model reads the very same file, even once its path names another one (an update that
// replaced it). Never copied; shared between threads as const.
class ModelFile
{
public:
    // The file's modification and change times, in ns.
    struct Times
    {
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        bool operator==(const Times &) const = default;
    };

    // `status` and `bytes`: the file as the first session read it.
    ModelFile(platform::ScopedFd fd, const struct stat &status, const QByteArray &bytes);
    ModelFile(const ModelFile &) = delete;
    ModelFile &operator=(const ModelFile &) = delete;

    // Throws std::runtime_error when the file no longer holds the bytes first read: it was
    // written in place, whatever size and times the write left. Returns the times at which it
    // was found to hold them.
    Times checkUnchanged() const;
    // A check has found the file written in place; it stays so.
    bool foundChanged() const { return m_foundChanged.load(); }
    // The file itself whatever its path names now: the link to the kept descriptor, which the
    // runtime opens as the same file (where /proc is mounted).
    std::string descriptorPath() const;
    // The file's bytes, read again from its start (as many as it first held). Throws
    // std::runtime_error when they cannot all be read.
    QByteArray read() const;

private:
    [[noreturn]] void changed() const;

    platform::ScopedFd m_fd;
    const dev_t m_device;
    const ino_t m_inode;
    const off_t m_size;
    const std::size_t m_digest;
    // The times known to go with the bytes first read: those of the first read, then those a
    // check found with the same bytes.
    mutable std::mutex m_knownMutex;
    mutable Times m_known;
    mutable std::atomic<bool> m_foundChanged{false};
};

// A session for the model file at `path`, created in the process's environment from the
// file's bytes. Throws OnnxEnvInitializationFailed when the environment cannot be created,
// SessionCreateFailed when there is none (the registry is gone), when the path does not
// name a regular file (links followed) of at most 2^31 - 1 bytes, the most the runtime takes, or it
// cannot be read (logged, nothing read), and the runtime's Ort::Exception when it refuses the
// bytes. The caller owns the session; it must go before the environment. With `keep`, the file
// stays open there for sessions made later.
Ort::Session createSession(const QString &path, const Ort::SessionOptions &options,
                           std::shared_ptr<const ModelFile> *keep = nullptr);
// Another session from a kept model file: the same bytes, logging nothing. Throws as
// ModelFile::checkUnchanged does, before the runtime reads the file and after, as
// ModelFile::read does, as the other createSession does without an environment, and the
// runtime's Ort::Exception when it refuses the bytes. Throws TessalIdleSessionPostponed when the
// file's times moved while the runtime read it though its bytes are the first ones again: the
// runtime may have read others, and a later attempt may succeed.
Ort::Session createSession(const ModelFile &file, const Ort::SessionOptions &options);
// For tests only. Called by the createSession above with false just before the runtime reads
// the kept file, and with true once it has, before the check that follows; null for none.
void setPauseAroundKeptFileReadForTesting(void (*pause)(bool read));

// The bytes `session`'s CPU memory arena has taken from the system (it keeps them for later runs
// until the session goes), or -1 when the runtime does not say.
std::int64_t arenaReservedBytes(Ort::Session &session);

// The runtime's thread hooks, through which the environment's pools start and end their
// workers, so that every one runs with an alternate signal stack: a stack overflow in a kernel
// then still reaches the crash handler. startWorkerThread runs `work(workParameter)` on a new
// thread with a signal stack of its own and returns its handle, or null when no thread could be
// started (the runtime then fails to make the pool); the creation options are not used.
// joinWorkerThread waits for that thread to end and releases the handle.
OrtCustomThreadHandle startWorkerThread(void *creationOptions, OrtThreadWorkerFn work,
                                        void *workParameter);
void joinWorkerThread(OrtCustomThreadHandle handle);

}  // namespace MLOnnxUtils

// Runs `session` once over the named inputs (FLOAT16 tensors when `useFp16`, else FLOAT) and
// returns every output, in the model's order, as 32-bit floats under its output name. The
// session's arena keeps what the run needed, for the session's later runs. A runtime error, or
// an input whose value count differs from its shape's element count (or whose shape has a
// negative dimension or overflows), is logged and thrown as MLInferenceException; no runtime tensor
// is filled from such an input.
QList<NamedTensorData> runInference(Ort::Session &session, QList<NamedTensorData> inputs,
                                    bool useFp16);
QList<NamedInt64TensorData> runInference(Ort::Session &session, QList<NamedInt64TensorData> inputs);

// A runtime tensor filled from `data`: element type FLOAT16 (converted, round to nearest even)
// or FLOAT. Throws Ort::Exception (ORT_INVALID_ARGUMENT) before allocating anything when the
// value count does not match the shape.
Ort::Value createInputTensor(const QList<float> &data, const QList<qint64> &shape,
                             ONNXTensorElementDataType elementType);
Ort::Value createInputTensor(const QList<qint64> &data, const QList<qint64> &shape);

// One output as floats (FLOAT16 widened, FLOAT unchanged) with its shape. Any other element
// type gives a warning, an assertion report, empty data and the shape.
TensorData fetchOutputTensorResult(const Ort::Value &value);
// Likewise for INT64 outputs.
Int64TensorData fetchOutputTensorResultInt64(const Ort::Value &value);

// Half-precision conversions, as the runtime's own Float16_t performs them.
std::uint16_t floatToHalfBits(float value);
float halfBitsToFloat(std::uint16_t bits);
