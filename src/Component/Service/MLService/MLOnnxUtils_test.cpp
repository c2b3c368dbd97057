#include "Component/Service/MLService/MLOnnxUtils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Component/Service/MLService/MLException.h"
#include "Component/Service/MLService/MLOnnxEnvironment.h"
#include "Component/Service/MLService/MLTestApplication.h"
#include "Foundation/Platform/SignalStack.h"
#include "LogCapture.h"
#include "OnWorkersOp.h"

using testsupport::expectedLine;
using testsupport::LogCapture;
using testsupport::sourceLineOf;

namespace {

const char *const kSource = CORVANE_ML_UTILS_SOURCE;

QString line(const char *needle, const char *function, const QString &parts)
{
    return expectedLine(QStringLiteral("MLOnnxUtils"), QString::fromLatin1(function),
                        sourceLineOf(kSource, needle), parts);
}

std::uint32_t bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float floatOf(std::uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

const float kInf = std::numeric_limits<float>::infinity();

struct HalfCase
{
    float value;
    std::uint16_t bits;
};

TEST(HalfPrecision, FloatToHalfRoundsToNearestEven)
{
    const HalfCase cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {70000.0f, 0x7C00},
        {-70000.0f, 0xFC00},
        {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},
        {65504.0f, 0x7BFF},
        {kInf, 0x7C00},
        {-kInf, 0xFC00},
        {1.0e-8f, 0x0000},
        {6.0e-8f, 0x0001},
        {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -25), 0x0000},         // a tie: rounds to even (zero)
        {std::ldexp(3.0f, -25), 0x0002},         // 1.5 ulp: rounds up to even
        {std::ldexp(1.0f, -14), 0x0400},         // smallest normal
        {1.0f + std::ldexp(1.0f, -11), 0x3C00},  // tie between 1 and 1+2^-10: even
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},
        {floatOf(0x7FC00001u), 0x7E00},  // quiet NaN, payload dropped
        {floatOf(0xFFC12345u), 0xFE00},  // negative NaN keeps its sign
        {floatOf(0x7F800001u), 0x7E00},  // signalling NaN
    };
    for (const HalfCase &c : cases) {
        EXPECT_EQ(floatToHalfBits(c.value), c.bits)
            << std::hex << "float bits 0x" << bitsOf(c.value);
    }
}

TEST(HalfPrecision, HalfToFloatIsExact)
{
    const HalfCase cases[] = {
        {std::ldexp(1.0f, -24), 0x0001},
        {-std::ldexp(1.0f, -24), 0x8001},
        {std::ldexp(1023.0f, -24), 0x03FF},
        {kInf, 0x7C00},
        {-kInf, 0xFC00},
        {65504.0f, 0x7BFF},
        {-0.0f, 0x8000},
        {0.333251953125f, 0x3555},
    };
    for (const HalfCase &c : cases) {
        EXPECT_EQ(bitsOf(halfBitsToFloat(c.bits)), bitsOf(c.value)) << std::hex << c.bits;
    }
    // NaN payload bits move up 13 places; the sign stays.
    EXPECT_EQ(bitsOf(halfBitsToFloat(0x7E01)), 0x7FC02000u);
    EXPECT_EQ(bitsOf(halfBitsToFloat(0xFE00)), 0xFFC00000u);
}

TEST(CreateInputTensor, ScalarAndShapedTensorsCarryTheirValues)
{
    Ort::Value scalar =
        createInputTensor(QList<float>{2.5f}, {}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    auto info = scalar.GetTensorTypeAndShapeInfo();
    EXPECT_EQ(info.GetDimensionsCount(), 0u);
    EXPECT_EQ(info.GetElementCount(), 1u);
    EXPECT_EQ(scalar.GetTensorMutableData<float>()[0], 2.5f);

    Ort::Value half = createInputTensor(QList<float>{1.0f, 70000.0f, -0.0f, 6.0e-8f, 5.0f, 6.0f},
                                        {2, 3}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
    info = half.GetTensorTypeAndShapeInfo();
    EXPECT_EQ(info.GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
    EXPECT_EQ(info.GetShape(), (std::vector<int64_t>{2, 3}));
    const auto *bits = half.GetTensorMutableData<std::uint16_t>();
    EXPECT_EQ((std::vector<std::uint16_t>(bits, bits + 6)),
              (std::vector<std::uint16_t>{0x3C00, 0x7C00, 0x8000, 0x0001, 0x4500, 0x4600}));

    for (auto type : {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16}) {
        Ort::Value empty = createInputTensor(QList<float>{}, {3, 0}, type);
        EXPECT_EQ(empty.GetTensorTypeAndShapeInfo().GetShape(), (std::vector<int64_t>{3, 0}));
        EXPECT_EQ(empty.GetTensorTypeAndShapeInfo().GetElementCount(), 0u);
    }

    Ort::Value ints = createInputTensor(QList<qint64>{-1, 1ll << 40}, {2});
    const Int64TensorData back = fetchOutputTensorResultInt64(ints);
    EXPECT_EQ(back.data, (QList<qint64>{-1, 1ll << 40}));
    EXPECT_EQ(back.shape, QList<qint64>{2});
}

struct RefusedCase
{
    const char *label;
    qsizetype values;
    QList<qint64> shape;
};

TEST(CreateInputTensor, CountsThatDoNotMatchTheShapeAreRefusedBeforeAllocation)
{
    const RefusedCase cases[] = {
        {"fewer values", 5, {2, 3}},
        {"more values", 7, {2, 3}},
        {"empty data for a scalar", 0, {}},
        {"values for a zero-sized shape", 1, {0, 4}},
        {"negative dimension", 6, {-2, -3}},
        {"negative with zero", 0, {0, -1}},
        {"element count overflows", 1, {1ll << 32, 1ll << 32}},
        {"overflow that wraps to a match", 0, {1ll << 62, 4}},
    };
    for (const RefusedCase &c : cases) {
        const QList<float> floats(c.values, 1.0f);
        const QList<qint64> ints(c.values, 1);
        for (auto type :
             {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16}) {
            try {
                createInputTensor(floats, c.shape, type);
                ADD_FAILURE() << c.label << " accepted";
            } catch (const Ort::Exception &e) {
                EXPECT_EQ(e.GetOrtErrorCode(), ORT_INVALID_ARGUMENT) << c.label;
            }
        }
        EXPECT_THROW(createInputTensor(ints, c.shape), Ort::Exception) << c.label;
    }
}

class MLOnnxUtilsRun : public ::testing::Test
{
protected:
    Ort::Session session(const QString &path)
    {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(1);
        return MLOnnxUtils::createSession(path, options);
    }
};

TEST_F(MLOnnxUtilsRun, HalfPrecisionInputsRoundTripThroughTheDecoder)
{
    Ort::Session decoder = session(mltest::tinyModel("kestrel_decoder_fp16.onnx"));
    const float nan = floatOf(0xFFC00000u);
    const QList<float> values{70000.0f, 65519.0f, 65520.0f, 1.0e-8f, 6.0e-8f, nan, -kInf, 0.1f};
    LogCapture capture;
    const auto results =
        runInference(decoder, {NamedTensorData("codes", TensorData{values, {2, 4}})}, true);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0].name, QByteArray("mel"));
    EXPECT_EQ(results[0].shape, (QList<qint64>{2, 4}));
    ASSERT_EQ(results[0].data.size(), 8);
    const QList<float> &out = results[0].data;
    EXPECT_EQ(out[0], kInf);
    EXPECT_EQ(out[1], 65504.0f);
    EXPECT_EQ(out[2], kInf);
    EXPECT_EQ(bitsOf(out[3]), 0u);
    EXPECT_EQ(out[4], std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isnan(out[5]));
    EXPECT_TRUE(std::signbit(out[5]));
    EXPECT_EQ(out[6], -kInf);
    EXPECT_EQ(out[7], halfBitsToFloat(floatToHalfBits(0.1f)));
    EXPECT_NE(out[7], 0.1f);
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST_F(MLOnnxUtilsRun, FloatInputsAreSentUnchanged)
{
    Ort::Session pitch = session(mltest::tinyModel("kestrel_pitch_fp32.onnx"));
    const QList<float> mel{0.1f, -3.0f, 1.0e6f};
    const auto results =
        runInference(pitch, {NamedTensorData("mel", TensorData{mel, {1, 3}})}, false);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0].name, QByteArray("f0"));
    EXPECT_EQ(results[0].shape, (QList<qint64>{1, 3}));
    EXPECT_EQ(results[0].data, (QList<float>{0.1f * 2 + 0.5f, -5.5f, 2.0e6f + 0.5f}));

    const auto scalar =
        runInference(pitch, {NamedTensorData("mel", TensorData{{4.0f}, {}})}, false);
    ASSERT_EQ(scalar.size(), 1);
    EXPECT_TRUE(scalar[0].shape.isEmpty());
    EXPECT_EQ(scalar[0].data, QList<float>{8.5f});
}

TEST_F(MLOnnxUtilsRun, ZeroSizedOutputGivesEmptyDataAndItsShape)
{
    Ort::Session pitch = session(mltest::tinyModel("kestrel_pitch_fp32.onnx"));
    LogCapture capture;
    const auto results =
        runInference(pitch, {NamedTensorData("mel", TensorData{{}, {2, 0}})}, false);
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results[0].data.isEmpty());
    EXPECT_EQ(results[0].shape, (QList<qint64>{2, 0}));
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST_F(MLOnnxUtilsRun, SeveralOutputsComeBackInModelOrderWithTheirNames)
{
    Ort::Session model = session(mltest::brokenModel("two_outputs.onnx"));
    const auto results =
        runInference(model, {NamedTensorData("mel", TensorData{{1.5f, -2.0f}, {2}})}, false);
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[0].name, QByteArray("doubled"));
    EXPECT_EQ(results[0].data, (QList<float>{3.0f, -4.0f}));
    EXPECT_EQ(results[1].name, QByteArray("negated"));
    EXPECT_EQ(results[1].data, (QList<float>{-1.5f, 2.0f}));
}

TEST_F(MLOnnxUtilsRun, Int64OutputIsReportedAndGivesEmptyDataWithItsShape)
{
    Ort::Session model = session(mltest::brokenModel("int64_output.onnx"));
    LogCapture capture;
    const auto results = runInference(
        model, {NamedTensorData("mel", TensorData{{1.0f, 2.0f, 3.0f}, {3, 1}})}, false);
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results[0].data.isEmpty());
    EXPECT_EQ(results[0].shape, (QList<qint64>{3, 1}));
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].type, QtWarningMsg);
    EXPECT_EQ(messages[0].text, line("is not supported for float\"", "fetchOutputTensorResult",
                                     QStringLiteral("type 7 is not supported for float")));
    EXPECT_EQ(messages[1].type, QtCriticalMsg);
    EXPECT_TRUE(messages[1].text.startsWith(QStringLiteral("!!A_ASSERT failed: \"false\"")));
}

TEST_F(MLOnnxUtilsRun, Int64FormRejectsFloatOutputs)
{
    Ort::Value floats =
        createInputTensor(QList<float>{1.0f}, {1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    LogCapture capture;
    const Int64TensorData result = fetchOutputTensorResultInt64(floats);
    EXPECT_TRUE(result.data.isEmpty());
    EXPECT_EQ(result.shape, QList<qint64>{1});
    ASSERT_EQ(capture.messages().size(), 2);
    EXPECT_EQ(capture.messages()[0].text.toStdString(),
              line("cvLogAs(warning, \"fetchOutputTensorResult\")", "fetchOutputTensorResult",
                   QStringLiteral("type 1 is not supported for int64_t"))
                  .toStdString());
}

// A run error: the runtime's code and message in one critical line, then MLInferenceException.
void expectRunFailure(const std::function<void()> &run, int code, const QString &messagePart)
{
    LogCapture capture;
    try {
        run();
        ADD_FAILURE() << "the run succeeded";
    } catch (const MLInferenceException &e) {
        EXPECT_STREQ(e.what(), "MLInferenceException");
        EXPECT_EQ(e.code(), code) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(messagePart)) << e.message().toStdString();
        // The runtime may log the error through its own callback as well; this is our line.
        QList<testsupport::CapturedMessage> ours;
        for (const auto &m : capture.messages()) {
            if (m.text.startsWith(QStringLiteral("[MLOnnxUtils:"))) {
                ours.append(m);
            }
        }
        ASSERT_EQ(ours.size(), 1);
        EXPECT_EQ(ours[0].type, QtCriticalMsg);
        EXPECT_EQ(
            ours[0].text.toStdString(),
            line("cvLogAs(critical, \"runInferenceImpl\")", "runInferenceImpl",
                 QStringLiteral("Ort::Exception! code: %1 what: %2").arg(code).arg(e.message()))
                .toStdString());
    }
}

TEST_F(MLOnnxUtilsRun, RuntimeErrorsAndRefusedInputsBecomeMLInferenceException)
{
    Ort::Session vocoder = session(mltest::tinyModel("kestrel_vocoder_fp32.onnx"));
    Ort::Session pitch = session(mltest::tinyModel("kestrel_pitch_fp32.onnx"));
    const TensorData one{{1.0f}, {1}};
    // A name the model does not have.
    expectRunFailure([&] { runInference(pitch, {NamedTensorData("nope", one)}, false); },
                     ORT_INVALID_ARGUMENT, QStringLiteral("nope"));
    // A missing input: the runtime fails inside the graph.
    expectRunFailure([&] { runInference(vocoder, {NamedTensorData("mel", one)}, false); }, ORT_FAIL,
                     QStringLiteral("Mul"));
    // FLOAT16 sent where the model wants FLOAT.
    expectRunFailure([&] { runInference(pitch, {NamedTensorData("mel", one)}, true); },
                     ORT_INVALID_ARGUMENT, QStringLiteral("Unexpected input data type"));
    // Host data whose count does not match its shape: refused before any tensor is filled.
    expectRunFailure(
        [&] {
            runInference(pitch, {NamedTensorData("mel", TensorData{{1.0f, 2.0f}, {3}})}, false);
        },
        ORT_INVALID_ARGUMENT, QStringLiteral("2 values but its shape has 3 elements"));
    expectRunFailure(
        [&] {
            runInference(pitch, {NamedTensorData("mel", TensorData{{1.0f}, {-1}})}, false);
        },
        ORT_INVALID_ARGUMENT, QStringLiteral("negative dimension"));
}

TEST_F(MLOnnxUtilsRun, ModelWithoutOutputsGivesNoResultsButInputsAreStillChecked)
{
    Ort::Session model = session(mltest::brokenModel("no_outputs.onnx"));
    EXPECT_EQ(model.GetOutputCount(), 0u);
    LogCapture capture;
    EXPECT_TRUE(
        runInference(model, {NamedTensorData("mel", TensorData{{1.0f}, {1}})}, false).isEmpty());
    EXPECT_TRUE(capture.messages().isEmpty());
    EXPECT_THROW(runInference(model, {NamedTensorData("mel", TensorData{{1.0f}, {2}})}, false),
                 MLInferenceException);
}

TEST_F(MLOnnxUtilsRun, MissingModelFileIsReportedAndThrowsSessionCreateFailed)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/absent.onnx");
    LogCapture capture;
    try {
        session(path);
        ADD_FAILURE() << "no exception";
    } catch (const MLOnnxUtils::SessionCreateFailed &e) {
        EXPECT_STREQ(e.what(), "MLException");
    }
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].type, QtCriticalMsg);
    EXPECT_TRUE(messages[0].text.startsWith(QStringLiteral("!!A_ASSERT failed: \"success\"")));
    EXPECT_EQ(messages[1].text, line("\"Failed to read model\"", "MLOnnxUtils::createSession",
                                     QStringLiteral("Failed to read model \"%1\"").arg(path)));
}

// A file larger than the runtime can take (a sparse one here, so it costs no disk) is refused
// unread, as a model that cannot be read. What is not a regular file at all is refused by the
// same open, whose own tests show it.
TEST_F(MLOnnxUtilsRun, ModelLargerThanTheRuntimeTakesIsRefusedUnreadAndALinkToAModelIsFollowed)
{
    QTemporaryDir dir;
    const auto at = [&](const char *name) { return dir.filePath(QString::fromLatin1(name)); };
    {
        QFile huge(at("huge.onnx"));
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        ASSERT_TRUE(huge.resize(qint64(std::numeric_limits<int>::max()) + 1));
    }
    LogCapture capture;
    EXPECT_THROW(session(at("huge.onnx")), MLOnnxUtils::SessionCreateFailed);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_TRUE(messages[0].text.startsWith(QStringLiteral("!!A_ASSERT failed: \"success\"")));
    EXPECT_EQ(messages[1].type, QtCriticalMsg);
    EXPECT_EQ(messages[1].text,
              line("\"Failed to read model\"", "MLOnnxUtils::createSession",
                   QStringLiteral("Failed to read model \"%1\"").arg(at("huge.onnx"))));
    // A link to a model is followed as before.
    ASSERT_TRUE(QFile::link(mltest::tinyModel("kestrel_pitch_fp32.onnx"), at("link.onnx")));
    EXPECT_EQ(session(at("link.onnx")).GetOutputCount(), 1u);
}

TEST_F(MLOnnxUtilsRun, RuntimeWarningsReachTheLogThroughTheEnvironmentsCallback)
{
    LogCapture capture;
    Ort::Session model = session(mltest::brokenModel("unused_initializer.onnx"));
    const QString prefix = expectedLine(
        QStringLiteral("MLOnnxEnvironment"), QStringLiteral("zuv_ort_log"),
        sourceLineOf(CORVANE_ML_ENVIRONMENT_SOURCE, "cvLogAs(warning, \"zuv_ort_log\")"),
        QStringLiteral("\"[warning]["));
    bool seen = false;
    for (const auto &m : capture.messages()) {
        if (m.text.contains(QLatin1String("unused_weight"))) {
            seen = true;
            EXPECT_EQ(m.type, QtWarningMsg);
            EXPECT_TRUE(m.text.startsWith(prefix)) << m.text.toStdString();
            EXPECT_TRUE(m.text.contains(QLatin1String("][cat: "))) << m.text.toStdString();
        }
    }
    EXPECT_TRUE(seen) << capture.texts().join(QLatin1Char('\n')).toStdString();
}

// The runtime's warnings about a model came when it was first loaded: a session made again from
// the kept file repeats none of them.
TEST_F(MLOnnxUtilsRun, ASessionFromTheKeptFileLogsNothing)
{
    LogCapture capture;
    Ort::SessionOptions options;
    std::shared_ptr<const MLOnnxUtils::ModelFile> file;
    MLOnnxUtils::createSession(mltest::brokenModel("unused_initializer.onnx"), options, &file);
    ASSERT_TRUE(capture.texts().join('\n').contains(QLatin1String("unused_weight")));
    capture.clear();
    Ort::Session again = MLOnnxUtils::createSession(*file, options);
    EXPECT_EQ(again.GetOutputCount(), 1u);
    EXPECT_EQ(capture.texts(), QStringList{});
}

TEST_F(MLOnnxUtilsRun, RefusedModelBytesPassTheRuntimeExceptionThrough)
{
    QTemporaryDir dir;
    QFile empty(dir.path() + QStringLiteral("/empty.onnx"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    for (const QString &path : {mltest::brokenModel("kestrel_pitch_fp32.onnx"), empty.fileName()}) {
        LogCapture capture;
        EXPECT_THROW(session(path), Ort::Exception) << path.toStdString();
        EXPECT_TRUE(capture.messages().isEmpty());
    }
}

// Where a piece of work ran: its thread and that thread's alternate signal stack.
struct ThreadSeen
{
    pid_t tid = 0;
    stack_t signalStack{};
};

ThreadSeen here()
{
    ThreadSeen seen;
    seen.tid = static_cast<pid_t>(syscall(SYS_gettid));
    sigaltstack(nullptr, &seen.signalStack);
    return seen;
}

// One of ours: enabled and of our size (a sanitizer runtime gives threads smaller ones).
bool hasOurSignalStack(const ThreadSeen &seen)
{
    return (seen.signalStack.ss_flags & SS_DISABLE) == 0 &&
           seen.signalStack.ss_size == platform::SignalStack::size();
}

void recordHere(void *raw)
{
    *static_cast<ThreadSeen *>(raw) = here();
}

TEST(WorkerThreadHooks, StartedWorkerRunsTheWorkOnASignalStackOfItsOwnUntilJoined)
{
    ThreadSeen seen;
    const OrtCustomThreadHandle handle =
        MLOnnxUtils::startWorkerThread(nullptr, &recordHere, &seen);
    ASSERT_NE(handle, nullptr);
    MLOnnxUtils::joinWorkerThread(handle);
    EXPECT_NE(seen.tid, 0);
    EXPECT_NE(seen.tid, here().tid);
    EXPECT_TRUE(hasOurSignalStack(seen));

    EXPECT_EQ(MLOnnxUtils::startWorkerThread(nullptr, nullptr, &seen), nullptr);
    MLOnnxUtils::joinWorkerThread(nullptr);
}

// What the kernel's indices saw. An index on the thread that runs the session waits until a
// worker has taken one too, so the pool cannot hand every index to that thread.
struct KernelThreads
{
    // Far beyond a worker's start-up; reached only when the pool never uses its worker.
    static constexpr std::chrono::seconds kWorkerBound{60};

    std::mutex mutex;
    std::condition_variable changed;
    pid_t caller = 0;
    std::vector<ThreadSeen> workers;

    static void record(std::size_t, void *raw)
    {
        auto *self = static_cast<KernelThreads *>(raw);
        const ThreadSeen seen = here();
        std::unique_lock<std::mutex> lock(self->mutex);
        if (seen.tid != self->caller) {
            self->workers.push_back(seen);
            self->changed.notify_all();
            return;
        }
        self->changed.wait_for(lock, kWorkerBound, [self] { return !self->workers.empty(); });
    }
};

// The sessions' kernels run on the environment's pools, whose workers the process starts.
TEST_F(MLOnnxUtilsRun, EnvironmentWorkersRunKernelsOnSignalStacksOfTheirOwn)
{
    KernelThreads threads;
    threads.caller = here().tid;
    testsupport::OnWorkersOp op(&KernelThreads::record, &threads, 2);
    Ort::SessionOptions options;
    options.DisablePerSessionThreads();
    op.addTo(options);
    Ort::Session session = MLOnnxUtils::createSession(
        mltest::brokenModel(testsupport::OnWorkersOp::kModelFile), options);

    const QList<NamedTensorData> outputs =
        runInference(session, {NamedTensorData("x", TensorData{{1.5f, -2.0f}, {2}})}, false);
    ASSERT_EQ(outputs.size(), 1);
    EXPECT_EQ(outputs[0].data, (QList<float>{1.5f, -2.0f}));

    std::lock_guard<std::mutex> lock(threads.mutex);
    ASSERT_FALSE(threads.workers.empty()) << "the pool ran every index on the calling thread";
    for (const ThreadSeen &worker : threads.workers) {
        EXPECT_TRUE(hasOurSignalStack(worker))
            << "flags " << worker.signalStack.ss_flags << " size " << worker.signalStack.ss_size;
    }
}

}  // namespace

namespace {

// A copy of a model file in a folder of its own, which a test may replace or write in place.
class ModelFileCopy
{
public:
    explicit ModelFileCopy(const QString &from)
    {
        EXPECT_TRUE(m_dir.isValid());
        EXPECT_TRUE(QFile::copy(from, path()));
    }
    QString path() const { return m_dir.filePath(QStringLiteral("model.onnx")); }
    // Puts a copy of `from` at the path by renaming, as an update does: the old file lives on
    // for whoever holds it open.
    bool replaceBy(const QString &from) const
    {
        const QString next = m_dir.filePath(QStringLiteral("next.onnx"));
        return QFile::copy(from, next) && std::rename(qPrintable(next), qPrintable(path())) == 0;
    }

private:
    QTemporaryDir m_dir;
};

// The arena keeps what a large run needed; a session made again from the kept model file has
// none of it and computes the same.
TEST_F(MLOnnxUtilsRun, AFreshSessionFromTheKeptFileHoldsNoneOfALargeRunsMemory)
{
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    std::shared_ptr<const MLOnnxUtils::ModelFile> file;
    Ort::Session vocoder =
        MLOnnxUtils::createSession(mltest::tinyModel("kestrel_vocoder_fp32.onnx"), options, &file);
    ASSERT_NE(file, nullptr);
    const auto run = [](Ort::Session &session, qint64 count) {
        const TensorData values{QList<float>(count, 1.0f), {count}};
        return runInference(session,
                            {NamedTensorData("mel", values), NamedTensorData("pulse", values),
                             NamedTensorData("in", values), NamedTensorData("noise", values)},
                            false);
    };
    const std::int64_t made = MLOnnxUtils::arenaReservedBytes(vocoder);
    ASSERT_GE(made, 0) << "the runtime reports no arena figures";
    constexpr qint64 kLarge = 16 << 20;  // 64 MiB a tensor
    const QList<NamedTensorData> large = run(vocoder, kLarge);
    ASSERT_EQ(large.size(), 1);
    const std::int64_t grown = MLOnnxUtils::arenaReservedBytes(vocoder);
    ASSERT_GT(grown - made, 4 * kLarge) << "made " << made << " grown " << grown;

    Ort::Session fresh = MLOnnxUtils::createSession(*file, options);
    EXPECT_EQ(MLOnnxUtils::arenaReservedBytes(fresh), made);
    const QList<NamedTensorData> again = run(fresh, 16);
    ASSERT_EQ(again.size(), 1);
    EXPECT_EQ(again.first().data, large.first().data.mid(0, 16));
}

// A model file replaced at its path after loading: the kept file still gives the model first
// loaded, never the newcomer.
TEST_F(MLOnnxUtilsRun, TheKeptFileGivesTheModelFirstLoadedAfterItsPathIsReplaced)
{
    ModelFileCopy copy(mltest::tinyModel("kestrel_pitch_fp32.onnx"));
    Ort::SessionOptions options;
    std::shared_ptr<const MLOnnxUtils::ModelFile> file;
    MLOnnxUtils::createSession(copy.path(), options, &file);
    ASSERT_TRUE(copy.replaceBy(mltest::tinyModel("kestrel_decoder_fp16.onnx")));

    Ort::Session again = MLOnnxUtils::createSession(*file, options);
    Ort::AllocatorWithDefaultOptions allocator;
    EXPECT_STREQ(again.GetInputNameAllocated(0, allocator).get(), "mel");
    EXPECT_EQ(runInference(again, {NamedTensorData("mel", TensorData{{1.0f}, {1, 1}})}, false)
                  .first()
                  .data,
              QList<float>{2.5f});
}

// Without /proc the fresh session is made from the kept file's bytes: those first loaded, also
// after the path is replaced.
TEST_F(MLOnnxUtilsRun, TheKeptFilesBytesAreTheFirstModelsAfterItsPathIsReplaced)
{
    const QString first = mltest::tinyModel("kestrel_pitch_fp32.onnx");
    ModelFileCopy copy(first);
    Ort::SessionOptions options;
    std::shared_ptr<const MLOnnxUtils::ModelFile> file;
    MLOnnxUtils::createSession(copy.path(), options, &file);
    ASSERT_TRUE(copy.replaceBy(mltest::tinyModel("kestrel_decoder_fp16.onnx")));

    QFile original(first);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray expected = original.readAll();
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(file->read(), expected);
}

// The estimator's bytes as first loaded, and with its factor 2.0f made 3.0f: other weights of
// the same size.
QByteArray estimatorBytes(bool otherWeights)
{
    QFile file(mltest::tinyModel("kestrel_pitch_fp32.onnx"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QByteArray bytes = file.readAll();
    if (otherWeights) {
        const qsizetype two = bytes.indexOf(QByteArray("J\x04\0\0\0@", 6));
        if (two < 0) {
            return {};
        }
        bytes[two + 4] = '@';
    }
    return bytes;
}

// Writes `bytes` over the file at `path` from its start, in place, then sets its modification
// time to `modified`: the times move however coarse the file system's clock.
bool writeInPlace(const QString &path, const QByteArray &bytes, struct timespec modified)
{
    QFile file(path);
    if (bytes.isEmpty() || !file.open(QIODevice::ReadWrite) || file.write(bytes) != bytes.size() ||
        !file.flush()) {
        return false;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
    return ::futimens(file.handle(), times) == 0;
}

bool writeOtherWeights(const QString &path, struct timespec)
{
    return writeInPlace(path, estimatorBytes(true), {1, 0});
}

// The bytes and the modification time as loaded.
bool restoreFirstWeights(const QString &path, struct timespec loaded)
{
    return writeInPlace(path, estimatorBytes(false), loaded);
}

enum class Outcome
{
    Made,
    Postponed,
    Refused,
};

// What happens to a kept model file after loading, and when. Each change is given the file's
// path and its modification time when loaded.
using Change = bool (*)(const QString &path, struct timespec loaded);
struct KeptFileCase
{
    const char *name;
    // Before a fresh session is made.
    Change before;
    // Just before the runtime reads the file for it, and once it has, before the check.
    Change whileRead;
    Change afterRead;
    Outcome outcome;
};

void PrintTo(const KeptFileCase &c, std::ostream *os)
{
    *os << c.name;
}

class KeptModelFile : public MLOnnxUtilsRun, public ::testing::WithParamInterface<KeptFileCase>
{
protected:
    void TearDown() override { MLOnnxUtils::setPauseAroundKeptFileReadForTesting(nullptr); }

    static void aroundRead(bool read)
    {
        const Change change = read ? s_case->afterRead : s_case->whileRead;
        if (change) {
            EXPECT_TRUE(change(s_path, s_loaded))
                << (read ? "after" : "before") << " the runtime's read";
        }
    }

    static const KeptFileCase *s_case;
    static QString s_path;
    static struct timespec s_loaded;
};

const KeptFileCase *KeptModelFile::s_case = nullptr;
QString KeptModelFile::s_path;
struct timespec KeptModelFile::s_loaded;

QList<float> estimate(Ort::Session &session)
{
    return runInference(session, {NamedTensorData("mel", TensorData{{1.0f}, {1, 1}})}, false)
        .first()
        .data;
}

// A fresh session is made only from bytes shown to be those first loaded: a file whose bytes
// were written in place is refused for good, whatever size and times the write left; one whose
// times moved with the bytes as they were (a touch, the same bytes copied over it) serves as
// before; one whose times moved while the runtime read it is refused for that attempt alone,
// even when its bytes are the first ones again by the check, since the runtime may have read
// others.
TEST_P(KeptModelFile, AFreshSessionIsMadeOnlyFromTheFirstBytes)
{
    ModelFileCopy copy(mltest::tinyModel("kestrel_pitch_fp32.onnx"));
    Ort::SessionOptions options;
    std::shared_ptr<const MLOnnxUtils::ModelFile> file;
    MLOnnxUtils::createSession(copy.path(), options, &file);
    struct stat loaded = {};
    ASSERT_EQ(::stat(qPrintable(copy.path()), &loaded), 0);
    if (GetParam().before) {
        ASSERT_TRUE(GetParam().before(copy.path(), loaded.st_mtim));
    }
    LogCapture capture;
    s_case = &GetParam();
    s_path = copy.path();
    s_loaded = loaded.st_mtim;
    MLOnnxUtils::setPauseAroundKeptFileReadForTesting(&aroundRead);
    Outcome outcome = Outcome::Made;
    QList<float> estimated;
    try {
        Ort::Session fresh = MLOnnxUtils::createSession(*file, options);
        estimated = estimate(fresh);
    } catch (const TessalIdleSessionPostponed &e) {
        outcome = Outcome::Postponed;
        EXPECT_STREQ(e.what(), "the model file's times moved while it was read");
    } catch (const std::runtime_error &e) {
        outcome = Outcome::Refused;
        EXPECT_STREQ(e.what(), "the model file changed after it was loaded");
    }
    MLOnnxUtils::setPauseAroundKeptFileReadForTesting(nullptr);
    ASSERT_EQ(outcome, GetParam().outcome) << "estimated " << ::testing::PrintToString(estimated);
    EXPECT_EQ(file->foundChanged(), outcome == Outcome::Refused);
    if (outcome == Outcome::Made) {
        EXPECT_EQ(estimated, QList<float>{2.5f});
    }

    // The next attempt, the file left alone: the first weights again, or refused again.
    if (outcome == Outcome::Refused) {
        EXPECT_THROW(MLOnnxUtils::createSession(*file, options), std::runtime_error);
    } else {
        Ort::Session again = MLOnnxUtils::createSession(*file, options);
        EXPECT_EQ(estimate(again), QList<float>{2.5f});
    }
    EXPECT_EQ(capture.texts(), QStringList{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptModelFile,
    ::testing::Values(
        KeptFileCase{"Appended",
                     [](const QString &path, struct timespec) {
                         QFile file(path);
                         return file.open(QIODevice::Append) && file.write("\0", 1) == 1;
                     },
                     nullptr, nullptr, Outcome::Refused},
        KeptFileCase{"Truncated",
                     [](const QString &path, struct timespec) { return QFile(path).resize(16); },
                     nullptr, nullptr, Outcome::Refused},
        KeptFileCase{"RewrittenAtTheSameSize", writeOtherWeights, nullptr, nullptr,
                     Outcome::Refused},
        // The modification time put back as it was (as a copy that preserves times does): only
        // the change time tells.
        KeptFileCase{"RewrittenAtTheSameSizeWithItsTimesRestored",
                     [](const QString &path, struct timespec loaded) {
                         return writeInPlace(path, estimatorBytes(true), loaded);
                     },
                     nullptr, nullptr, Outcome::Refused},
        KeptFileCase{"Touched",
                     [](const QString &path, struct timespec) {
                         const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
                         return ::utimensat(AT_FDCWD, qPrintable(path), times, 0) == 0;
                     },
                     nullptr, nullptr, Outcome::Made},
        KeptFileCase{"TheSameBytesWrittenOverIt",
                     [](const QString &path, struct timespec) {
                         return writeInPlace(path, estimatorBytes(false), {1, 0});
                     },
                     nullptr, nullptr, Outcome::Made},
        KeptFileCase{"WrittenAndRestoredOnceTheRuntimeHasRead", nullptr, nullptr,
                     [](const QString &path, struct timespec loaded) {
                         return writeOtherWeights(path, loaded) &&
                                restoreFirstWeights(path, loaded);
                     },
                     Outcome::Postponed},
        // The runtime reads the other weights.
        KeptFileCase{"WrittenAsTheRuntimeReadsAndRestoredBeforeTheCheck", nullptr,
                     writeOtherWeights, restoreFirstWeights, Outcome::Postponed},
        KeptFileCase{"WrittenAsTheRuntimeReads", nullptr, writeOtherWeights, nullptr,
                     Outcome::Refused}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
