#include "Component/Service/MLService/MLOnnxUtils.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include <QFile>

#include "Base/Core/Common/Assert/AAssert.h"
#include "Base/Core/Common/CorvaneLog.h"
#include "Component/Service/MLService/MLException.h"
#include "Component/Service/MLService/MLOnnxEnvironment.h"
#include "Foundation/Platform/EintrRetry.h"
#include "Foundation/Platform/RegularFile.h"
#include "Foundation/Platform/SignalStack.h"

namespace {

// The runtime parses a model held in memory as one protocol-buffer message, whose size is an int.
constexpr std::uint64_t kLargestModel = std::numeric_limits<int>::max();

// The process's runtime environment; throws SessionCreateFailed when there is none.
Ort::Env &processEnv()
{
    MLOnnxEnvironment *environment = MLOnnxEnvironment::instance();
    Ort::Env *env = environment ? environment->globalEnv() : nullptr;
    if (!env) {
        throw MLOnnxUtils::SessionCreateFailed();
    }
    return *env;
}

// The element count `shape` describes, or -1 for a negative dimension or an overflow.
qint64 elementCount(const QList<qint64> &shape)
{
    qint64 count = 1;
    for (qint64 dimension : shape) {
        if (dimension < 0 || __builtin_mul_overflow(count, dimension, &count)) {
            return -1;
        }
    }
    return count;
}

// The host's tensors arrive here: a count that does not match the shape must never make the
// copy below read past the list or write past the runtime tensor.
void checkValueCount(qsizetype valueCount, const QList<qint64> &shape)
{
    const qint64 expected = elementCount(shape);
    if (expected < 0) {
        throw Ort::Exception("Tensor shape has a negative dimension or too many elements",
                             ORT_INVALID_ARGUMENT);
    }
    if (expected != valueCount) {
        throw Ort::Exception("Tensor holds " + std::to_string(valueCount) +
                                 " values but its shape has " + std::to_string(expected) +
                                 " elements",
                             ORT_INVALID_ARGUMENT);
    }
}

template <typename Element>
Ort::Value allocateTensor(const QList<qint64> &shape)
{
    Ort::AllocatorWithDefaultOptions allocator;
    const std::vector<int64_t> dims(shape.begin(), shape.end());
    return Ort::Value::CreateTensor<Element>(allocator, dims.data(), dims.size());
}

void *mutableData(const Ort::Value &value)
{
    void *data = nullptr;
    Ort::ThrowOnError(Ort::GetApi().GetTensorMutableData(
        const_cast<OrtValue *>(static_cast<const OrtValue *>(value)), &data));
    return data;
}

QList<qint64> dimensionsOf(const Ort::TensorTypeAndShapeInfo &info)
{
    const std::vector<int64_t> dims = info.GetShape();
    return QList<qint64>(dims.begin(), dims.end());
}

template <typename Named, typename Result>
QList<Named> runInferenceImpl(Ort::Session &session, const QList<Named> &inputs, bool useFp16,
                              const std::function<Result(const Ort::Value &)> &convert)
{
    std::vector<const char *> inputNames;
    inputNames.reserve(static_cast<size_t>(inputs.size()));
    try {
        for (const Named &input : inputs) {
            inputNames.push_back(input.name.constData());
        }
        std::vector<Ort::Value> inputTensors;
        inputTensors.reserve(static_cast<size_t>(inputs.size()));
        for (const Named &input : inputs) {
            if constexpr (std::is_same_v<Named, NamedTensorData>) {
                inputTensors.push_back(
                    createInputTensor(input.data, input.shape,
                                      useFp16 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16
                                              : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
            } else {
                inputTensors.push_back(createInputTensor(input.data, input.shape));
            }
        }

        const size_t outputCount = session.GetOutputCount();
        if (outputCount == 0) {
            // Nothing to compute, and the runtime refuses a run that asks for no output: the
            // answer is the empty result list (the inputs were still checked above).
            return {};
        }
        Ort::AllocatorWithDefaultOptions allocator;
        std::vector<Ort::AllocatedStringPtr> ownedNames;
        std::vector<const char *> outputNames;
        ownedNames.reserve(outputCount);
        outputNames.reserve(outputCount);
        for (size_t i = 0; i < outputCount; ++i) {
            ownedNames.push_back(session.GetOutputNameAllocated(i, allocator));
            outputNames.push_back(ownedNames.back().get());
        }

        std::vector<Ort::Value> outputs =
            session.Run(Ort::RunOptions{nullptr}, inputNames.data(), inputTensors.data(),
                        inputTensors.size(), outputNames.data(), outputNames.size());

        QList<Named> results;
        results.reserve(static_cast<qsizetype>(outputs.size()));
        for (size_t i = 0; i < outputs.size(); ++i) {
            const Result converted = convert(outputs[i]);
            Named named;
            named.data = converted.data;
            named.shape = converted.shape;
            named.name = QByteArray(outputNames[i]);
            results.append(std::move(named));
        }
        return results;
    } catch (const Ort::Exception &e) {
        cvLogAs(critical, "runInferenceImpl")
            << "Ort::Exception! code:" << static_cast<int>(e.GetOrtErrorCode())
            << "what:" << e.what();
        throw MLInferenceException(e);
    }
}

// What a handle from startWorkerThread points to.
struct WorkerThread
{
    pthread_t thread{};
    OrtThreadWorkerFn work = nullptr;
    void *parameter = nullptr;
};

void *runWorker(void *raw)
{
    const auto *worker = static_cast<const WorkerThread *>(raw);
    worker->work(worker->parameter);
    return nullptr;
}

}  // namespace

namespace MLOnnxUtils {

OrtCustomThreadHandle startWorkerThread(void *creationOptions, OrtThreadWorkerFn work,
                                        void *workParameter)
{
    Q_UNUSED(creationOptions);
    // Called from inside the runtime: failure is a null handle, never an exception.
    auto *worker = new (std::nothrow) WorkerThread;
    if (!worker || !work) {
        delete worker;
        return nullptr;
    }
    worker->work = work;
    worker->parameter = workParameter;
    if (platform::startThreadWithSignalStack(&worker->thread, nullptr, &runWorker, worker) != 0) {
        delete worker;
        return nullptr;
    }
    return reinterpret_cast<OrtCustomThreadHandle>(worker);
}

void joinWorkerThread(OrtCustomThreadHandle handle)
{
    auto *worker = reinterpret_cast<WorkerThread *>(const_cast<OrtCustomHandleType *>(handle));
    if (!worker) {
        return;
    }
    pthread_join(worker->thread, nullptr);
    delete worker;
}

Ort::Session createSession(const QString &path, const Ort::SessionOptions &options,
                           std::shared_ptr<const ModelFile> *keep)
{
    Ort::Env &env = processEnv();
    // Only a regular file of a size the runtime can take is read: a FIFO would block the open
    // for good, a device (a link to /dev/zero) would be read without end.
    platform::ScopedFd fd =
        platform::openRegularFileForReading(QFile::encodeName(path).toStdString(), kLargestModel);
    struct stat status = {};
    QFile file;
    const bool success = fd.isValid() && ::fstat(fd.get(), &status) == 0 &&
                         file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
    A_ASSERT(success);
    if (!success) {
        cvCritical() << "Failed to read model" << path;
        throw SessionCreateFailed();
    }
    const QByteArray bytes = file.readAll();
    file.close();
    Ort::Session session(env, bytes.constData(), static_cast<size_t>(bytes.size()), options);
    if (keep) {
        *keep = std::make_shared<const ModelFile>(std::move(fd), status, bytes);
    }
    return session;
}

namespace {

constexpr const char *kModelFileChanged = "the model file changed after it was loaded";
constexpr const char *kModelFileMoved = "the model file's times moved while it was read";

std::atomic<void (*)(bool)> s_pauseAroundReadForTesting{nullptr};

void pauseForTesting(bool read)
{
    if (void (*const pause)(bool) = s_pauseAroundReadForTesting.load()) {
        pause(read);
    }
}

std::size_t digestOf(const QByteArray &bytes)
{
    return std::hash<std::string_view>()(std::string_view(bytes.constData(), size_t(bytes.size())));
}

std::int64_t nanoseconds(const struct timespec &time)
{
    return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

ModelFile::Times timesOf(const struct stat &status)
{
    return {nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

}  // namespace

void setPauseAroundKeptFileReadForTesting(void (*pause)(bool read))
{
    s_pauseAroundReadForTesting.store(pause);
}

Ort::Session createSession(const ModelFile &file, const Ort::SessionOptions &options)
{
    Ort::Env &env = processEnv();
    const ModelFile::Times before = file.checkUnchanged();
    // What the runtime has to say of the model it said when the file was first loaded.
    Ort::SessionOptions quiet = options.Clone();
    quiet.SetLogSeverityLevel(ORT_LOGGING_LEVEL_FATAL);
    // The runtime reads the kept file through its descriptor's link as it parses, with no copy
    // of the whole file beside the parsed model: a copy's pages would be faulted in fresh, and
    // they cost more than the parse itself. Without /proc, from such a copy.
    const std::string link = file.descriptorPath();
    Ort::Session session{nullptr};
    pauseForTesting(false);
    if (::access(link.c_str(), R_OK) == 0) {
        session = Ort::Session(env, link.c_str(), quiet);
    } else {
        const QByteArray bytes = file.read();
        session = Ort::Session(env, bytes.constData(), static_cast<size_t>(bytes.size()), quiet);
    }
    pauseForTesting(true);
    // A write while the runtime read it leaves a mix of old and new bytes, even one undone
    // before this check: bytes equal to the first ones now say nothing of those the runtime
    // took. Times that moved meanwhile refuse this session; the next attempt finds them known.
    if (file.checkUnchanged() != before) {
        throw TessalIdleSessionPostponed(kModelFileMoved);
    }
    return session;
}

ModelFile::ModelFile(platform::ScopedFd fd, const struct stat &status, const QByteArray &bytes)
    : m_fd(std::move(fd)),
      m_device(status.st_dev),
      m_inode(status.st_ino),
      m_size(status.st_size),
      m_digest(digestOf(bytes)),
      m_known(timesOf(status))
{
}

void ModelFile::changed() const
{
    m_foundChanged.store(true);
    throw std::runtime_error(kModelFileChanged);
}

ModelFile::Times ModelFile::checkUnchanged() const
{
    const auto status = [this] {
        struct stat now = {};
        if (::fstat(m_fd.get(), &now) != 0 || now.st_dev != m_device || now.st_ino != m_inode ||
            now.st_size != m_size) {
            changed();
        }
        return timesOf(now);
    };
    // A write in place may keep the size and put the modification time back, but its change
    // time moves and cannot be set back.
    const Times times = status();
    {
        std::lock_guard<std::mutex> lock(m_knownMutex);
        if (times == m_known) {
            return times;
        }
    }
    // So do a touch, the same bytes copied over the file, a rename, a link or a mode change,
    // which leave the bytes as they were (an update that renames a new file over the path
    // unlinks this one): then the bytes decide, and their times are known from then on.
    if (digestOf(read()) != m_digest || status() != times) {
        changed();
    }
    std::lock_guard<std::mutex> lock(m_knownMutex);
    m_known = times;
    return times;
}

QByteArray ModelFile::read() const
{
    QByteArray bytes(qsizetype(m_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t got = platform::retryOnEintr([&] {
            return ::pread(m_fd.get(), bytes.data() + done, size_t(bytes.size() - done),
                           off_t(done));
        });
        if (got < 0) {
            throw std::runtime_error(std::string("the model file cannot be read: ") +
                                     std::strerror(errno));
        }
        if (got == 0) {
            changed();
        }
        done += got;
    }
    return bytes;
}

std::string ModelFile::descriptorPath() const
{
    return "/proc/self/fd/" + std::to_string(m_fd.get());
}

std::int64_t arenaReservedBytes(Ort::Session &session)
{
    const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const Ort::Allocator arena(session, cpu);
    const Ort::KeyValuePairs stats = arena.GetStats();
    const char *value = stats.GetValue("TotalAllocated");
    return value ? std::strtoll(value, nullptr, 10) : -1;
}

}  // namespace MLOnnxUtils

std::uint16_t floatToHalfBits(float value)
{
    return Ort::Float16_t(value).val;
}

float halfBitsToFloat(std::uint16_t bits)
{
    return Ort::Float16_t::FromBits(bits).ToFloat();
}

Ort::Value createInputTensor(const QList<float> &data, const QList<qint64> &shape,
                             ONNXTensorElementDataType elementType)
{
    checkValueCount(data.size(), shape);
    if (elementType == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
        Ort::Value tensor = allocateTensor<Ort::Float16_t>(shape);
        if (!data.isEmpty()) {
            auto *out = static_cast<std::uint16_t *>(mutableData(tensor));
            for (qsizetype i = 0; i < data.size(); ++i) {
                out[i] = floatToHalfBits(data[i]);
            }
        }
        return tensor;
    }
    if (elementType != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        throw Ort::Exception("Float values can fill only FLOAT or FLOAT16 tensors",
                             ORT_INVALID_ARGUMENT);
    }
    Ort::Value tensor = allocateTensor<float>(shape);
    if (!data.isEmpty()) {
        std::memcpy(mutableData(tensor), data.constData(), sizeof(float) * size_t(data.size()));
    }
    return tensor;
}

Ort::Value createInputTensor(const QList<qint64> &data, const QList<qint64> &shape)
{
    checkValueCount(data.size(), shape);
    Ort::Value tensor = allocateTensor<int64_t>(shape);
    if (!data.isEmpty()) {
        std::memcpy(mutableData(tensor), data.constData(), sizeof(qint64) * size_t(data.size()));
    }
    return tensor;
}

TensorData fetchOutputTensorResult(const Ort::Value &value)
{
    TensorData result;
    const Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    const size_t count = info.GetElementCount();
    result.data.reserve(static_cast<qsizetype>(count));
    const ONNXTensorElementDataType type = info.GetElementType();
    // Sized once and written through one pointer: appending value by value costs a noticeable
    // share of a short run for outputs of tens of thousands of values.
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
        const auto *in = static_cast<const std::uint16_t *>(count ? mutableData(value) : nullptr);
        result.data.resize(static_cast<qsizetype>(count));
        float *out = result.data.data();
        for (size_t i = 0; i < count; ++i) {
            out[i] = halfBitsToFloat(in[i]);
        }
    } else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        if (count) {
            result.data.resize(static_cast<qsizetype>(count));
            std::memcpy(result.data.data(), mutableData(value), count * sizeof(float));
        }
    } else {
        cvWarning() << "type" << static_cast<int>(type) << "is not supported for float";
        A_ASSERT(false);
    }
    result.shape = dimensionsOf(info);
    return result;
}

Int64TensorData fetchOutputTensorResultInt64(const Ort::Value &value)
{
    Int64TensorData result;
    const Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    const size_t count = info.GetElementCount();
    result.data.reserve(static_cast<qsizetype>(count));
    const ONNXTensorElementDataType type = info.GetElementType();
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
        if (count) {
            result.data.resize(static_cast<qsizetype>(count));
            std::memcpy(result.data.data(), mutableData(value), count * sizeof(int64_t));
        }
    } else {
        // Both forms log under the one name the host knows.
        cvLogAs(warning, "fetchOutputTensorResult")
            << "type" << static_cast<int>(type) << "is not supported for int64_t";
        A_ASSERT(false);
    }
    result.shape = dimensionsOf(info);
    return result;
}

QList<NamedTensorData> runInference(Ort::Session &session, QList<NamedTensorData> inputs,
                                    bool useFp16)
{
    return runInferenceImpl<NamedTensorData, TensorData>(session, inputs, useFp16,
                                                         &fetchOutputTensorResult);
}

QList<NamedInt64TensorData> runInference(Ort::Session &session, QList<NamedInt64TensorData> inputs)
{
    return runInferenceImpl<NamedInt64TensorData, Int64TensorData>(session, inputs, false,
                                                                   &fetchOutputTensorResultInt64);
}
