// Backend run time against a direct ONNX Runtime run, per representative model, in one process:
// same model file, same session options (createSessionOptionsForPrecision), same run options
// and memory release after each run, same environment and same input values. The direct run wraps
// ready-made buffers and reads the output in place; the backend copies its inputs into runtime
// tensors and its output back into a TensorData, which is the overhead measured. After the runs it
// prints each model's median times and the ratio backend / direct (goal: at most 1.05).
//
//   build/<preset>/models/representative/BackendBenchmark [benchmark flags]
// (defaults: 9 repetitions, randomly interleaved, medians reported).

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QFile>

#include <benchmark/benchmark.h>

#include "Component/DataManagement/FileManager/FileManager.h"
#include "Component/Service/MLService/MLOnnxEnvironment.h"
#include "Component/Service/MLService/MLOnnxUtils.h"
#include "Component/Service/MLService/TessalSynth/TessalInferenceOnnxBackend.h"
#include "Foundation/Platform/HeapMemory.h"

namespace {

// One request's worth of data: 128 latent frames, 256 mel frames, a vocoder chunk of 64 mel
// frames (16384 samples at the vocoder's 256x upsampling).
constexpr int64_t kCodeFrames = 128;
constexpr int64_t kMelFrames = 256;
constexpr int64_t kVocoderFrames = 64;
constexpr int64_t kSamples = kVocoderFrames * 256;

TensorData randomTensor(const QList<qint64> &shape, unsigned seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 0.5f);
    qint64 count = 1;
    for (qint64 d : shape) {
        count *= d;
    }
    TensorData tensor;
    tensor.shape = shape;
    tensor.data.reserve(count);
    for (qint64 i = 0; i < count; ++i) {
        tensor.data.append(normal(generator));
    }
    return tensor;
}

struct Inputs
{
    TensorData codes = randomTensor({1, 32, kCodeFrames}, 1);
    TensorData mel = randomTensor({1, 80, kMelFrames}, 2);
    TensorData vocoderMel = randomTensor({1, 80, kVocoderFrames}, 3);
    TensorData pulse = randomTensor({1, 1, kSamples}, 4);
    TensorData noise = randomTensor({1, 1, kSamples}, 5);
    TensorData in = randomTensor({1, 1, kSamples}, 6);
};

Inputs &inputs()
{
    static Inputs data;
    return data;
}

QString modelPath(const char *file)
{
    return FileManager::joinPath(FileManager::applicationDirectory().absoluteFilePath("tessal"),
                                 QString::fromLatin1(file));
}

// A session made the way the backend makes its own, outside the backend.
struct DirectModel
{
    DirectModel(const char *file, bool fp16Options)
        : session(MLOnnxUtils::createSession(modelPath(file),
                                             createSessionOptionsForPrecision(fp16Options)))
    {
        for (size_t i = 0; i < session.GetOutputCount(); ++i) {
            outputNames.push_back(session.GetOutputNameAllocated(i, allocator).get());
        }
    }

    Ort::AllocatorWithDefaultOptions allocator;
    Ort::Session session;
    std::vector<std::string> outputNames;
};

// One direct run: the inputs are wrapped once, the output is read in place.
class DirectRun
{
public:
    DirectRun(const char *file, bool fp16Options) : m_model(file, fp16Options) {}

    void addFloat(const char *name, const TensorData &tensor)
    {
        m_inputBytes += static_cast<std::size_t>(tensor.data.size()) * sizeof(float);
        m_floats.push_back(
            std::make_unique<std::vector<float>>(tensor.data.begin(), tensor.data.end()));
        const std::vector<int64_t> dims(tensor.shape.begin(), tensor.shape.end());
        m_names.push_back(name);
        m_values.push_back(Ort::Value::CreateTensor<float>(
            m_memory, m_floats.back()->data(), m_floats.back()->size(), dims.data(), dims.size()));
    }

    void addHalf(const char *name, const TensorData &tensor)
    {
        // Counted as the backend counts them, by the single-precision values it is given.
        m_inputBytes += static_cast<std::size_t>(tensor.data.size()) * sizeof(float);
        m_halves.push_back(std::make_unique<std::vector<Ort::Float16_t>>());
        for (float v : tensor.data) {
            m_halves.back()->emplace_back(v);
        }
        const std::vector<int64_t> dims(tensor.shape.begin(), tensor.shape.end());
        m_names.push_back(name);
        m_values.push_back(Ort::Value::CreateTensor<Ort::Float16_t>(
            m_memory, m_halves.back()->data(), m_halves.back()->size(), dims.data(), dims.size()));
    }

    // Run as the backend runs: after a large run the arena shrinks and, once the output is
    // gone, the allocator's freed memory goes back to the system.
    void run()
    {
        const char *output = m_model.outputNames.front().c_str();
        {
            std::vector<Ort::Value> out =
                m_model.session.Run(MLOnnxUtils::runOptionsFor(m_inputBytes), m_names.data(),
                                    m_values.data(), m_values.size(), &output, 1);
            benchmark::DoNotOptimize(out.front().GetTensorMutableData<void>());
        }
        if (MLOnnxUtils::isLargeRun(m_inputBytes)) {
            platform::releaseFreedHeapMemory();
        }
    }

private:
    DirectModel m_model;
    Ort::MemoryInfo m_memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<std::unique_ptr<std::vector<float>>> m_floats;
    std::size_t m_inputBytes = 0;
    std::vector<std::unique_ptr<std::vector<Ort::Float16_t>>> m_halves;
    std::vector<const char *> m_names;
    std::vector<Ort::Value> m_values;
};

// Each iteration runs the model once directly and once through the backend, alternating which
// goes first, so both see the same machine load; the ratio of the sums is the backend's cost.
// The iteration time reported is the backend's.
constexpr std::chrono::milliseconds kSettle{5};

template <typename BackendRun>
void paired(benchmark::State &state, DirectRun &direct, BackendRun &&backendRun)
{
    using Clock = std::chrono::steady_clock;
    Clock::duration directTotal{};
    Clock::duration backendTotal{};
    bool directFirst = true;
    for (auto _ : state) {
        // A session's worker threads spin for a while after a run; let them settle so the next
        // run, of either kind, does not share the processors with them.
        std::this_thread::sleep_for(kSettle);
        const Clock::time_point start = Clock::now();
        if (directFirst) {
            direct.run();
        } else {
            backendRun();
        }
        const Clock::time_point middle = Clock::now();
        std::this_thread::sleep_for(kSettle);
        const Clock::time_point resumed = Clock::now();
        if (directFirst) {
            backendRun();
        } else {
            direct.run();
        }
        const Clock::time_point end = Clock::now();
        const Clock::duration first = middle - start;
        const Clock::duration second = end - resumed;
        directTotal += directFirst ? first : second;
        backendTotal += directFirst ? second : first;
        state.SetIterationTime(std::chrono::duration<double>(directFirst ? second : first).count());
        directFirst = !directFirst;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["backend_ms"] =
        std::chrono::duration<double, std::milli>(backendTotal).count() / iterations;
    state.counters["direct_ms"] =
        std::chrono::duration<double, std::milli>(directTotal).count() / iterations;
    state.counters["ratio"] = std::chrono::duration<double>(backendTotal).count() /
                              std::chrono::duration<double>(directTotal).count();
}

void BM_Decoder(benchmark::State &state)
{
    TessalInferenceOnnxBackend *backend = TessalInferenceOnnxBackend::instance();
    DirectRun direct("kestrel_decoder_fp16.onnx", true);
    direct.addHalf("codes", inputs().codes);
    paired(state, direct,
           [&] { benchmark::DoNotOptimize(backend->runDCAEInference(inputs().codes)); });
}

void BM_Mel2Pitch(benchmark::State &state)
{
    TessalInferenceOnnxBackend *backend = TessalInferenceOnnxBackend::instance();
    DirectRun direct("kestrel_pitch_fp32.onnx", false);
    direct.addFloat("mel", inputs().mel);
    paired(state, direct,
           [&] { benchmark::DoNotOptimize(backend->runMel2PitchInference(inputs().mel)); });
}

// The backend recreates the vocoder with options from the requested precision: half-precision
// options for "fp16", single-precision ones for "fp32". The direct run uses the same.
void vocoder(benchmark::State &state, const char *precision, const char *file, bool fp16Options)
{
    TessalInferenceOnnxBackend *backend = TessalInferenceOnnxBackend::instance();
    if (!backend->ensureVocoderSession(QString::fromLatin1(precision))) {
        state.SkipWithError("vocoder not loaded");
        return;
    }
    const Inputs &in = inputs();
    DirectRun direct(file, fp16Options);
    direct.addFloat("mel", in.vocoderMel);
    direct.addFloat("pulse", in.pulse);
    direct.addFloat("in", in.in);
    direct.addFloat("noise", in.noise);
    paired(state, direct, [&] {
        benchmark::DoNotOptimize(
            backend->runVocoderInference(in.vocoderMel, in.pulse, in.noise, in.in));
    });
}

void BM_VocoderFp16(benchmark::State &state)
{
    vocoder(state, "fp16", "kestrel_vocoder_fp16.onnx", true);
}
void BM_VocoderFp32(benchmark::State &state)
{
    vocoder(state, "fp32", "kestrel_vocoder_fp32.onnx", false);
}

// The backend's own work around a vocoder run, without the run: the named input list, the four
// runtime tensors filled from it and the output copied back. Machine load hardly moves this
// figure, unlike the paired ratios above.
void BM_VocoderOverheadOnly(benchmark::State &state)
{
    const Inputs &in = inputs();
    DirectModel model("kestrel_vocoder_fp32.onnx", false);
    QList<NamedTensorData> named{NamedTensorData("mel", in.vocoderMel),
                                 NamedTensorData("pulse", in.pulse), NamedTensorData("in", in.in),
                                 NamedTensorData("noise", in.noise)};
    std::vector<const char *> names;
    std::vector<Ort::Value> values;
    for (const NamedTensorData &input : named) {
        names.push_back(input.name.constData());
        values.push_back(
            createInputTensor(input.data, input.shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
    }
    const char *output = model.outputNames.front().c_str();
    std::vector<Ort::Value> out = model.session.Run(Ort::RunOptions{nullptr}, names.data(),
                                                    values.data(), values.size(), &output, 1);
    for (auto _ : state) {
        const QList<NamedTensorData> list{
            NamedTensorData("mel", in.vocoderMel), NamedTensorData("pulse", in.pulse),
            NamedTensorData("in", in.in), NamedTensorData("noise", in.noise)};
        for (const NamedTensorData &input : list) {
            benchmark::DoNotOptimize(
                createInputTensor(input.data, input.shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
        }
        benchmark::DoNotOptimize(fetchOutputTensorResult(out.front()));
    }
}

// Likewise for the decoder: the half-precision conversion of the codes and the widening of its
// half-precision output.
void BM_DecoderOverheadOnly(benchmark::State &state)
{
    const Inputs &in = inputs();
    DirectModel model("kestrel_decoder_fp16.onnx", true);
    const Ort::Value codes =
        createInputTensor(in.codes.data, in.codes.shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
    const char *input = "codes";
    const char *output = model.outputNames.front().c_str();
    std::vector<Ort::Value> out =
        model.session.Run(Ort::RunOptions{nullptr}, &input, &codes, 1, &output, 1);
    for (auto _ : state) {
        const QList<NamedTensorData> list{NamedTensorData("codes", in.codes)};
        benchmark::DoNotOptimize(createInputTensor(list.front().data, list.front().shape,
                                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16));
        benchmark::DoNotOptimize(fetchOutputTensorResult(out.front()));
    }
}

BENCHMARK(BM_Decoder)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Mel2Pitch)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_VocoderFp16)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_VocoderFp32)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_DecoderOverheadOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VocoderOverheadOnly)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's counters (the medians when repeated) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.function_name;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && !medians.count(name))) {
                results[name] = run.counters;
                if (median) {
                    medians[name] = true;
                }
            }
        }
    }

    std::map<std::string, benchmark::UserCounters> results;
    std::map<std::string, bool> medians;
};

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Backend and direct runs of a model differ by a few percent at most, less than the drift of
    // a shared machine: repeat, interleave the repetitions at random and compare medians.
    // Flags given on the command line come later and win.
    std::vector<char *> args{argv[0]};
    char repetitions[] = "--benchmark_repetitions=9";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.end(), {repetitions, interleave, aggregates});
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (!QFile::exists(modelPath("kestrel_vocoder_fp32.onnx"))) {
        std::fprintf(stderr, "representative models not found beside the program\n");
        return 1;
    }
    // Sessions are made before the timing starts.
    TessalInferenceOnnxBackend::instance()->ensureSessions();

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-14s %12s %12s %8s\n", "model", "backend ms", "direct ms", "ratio");
    for (const char *model : {"Decoder", "Mel2Pitch", "VocoderFp16", "VocoderFp32"}) {
        const auto found = reporter.results.find(std::string("BM_") + model);
        if (found == reporter.results.end()) {
            continue;
        }
        benchmark::UserCounters &c = found->second;
        std::printf("%-14s %12.3f %12.3f %8.3f\n", model, double(c["backend_ms"]),
                    double(c["direct_ms"]), double(c["ratio"]));
    }
    TessalInferenceOnnxBackend::instance()->releaseSessions();
    benchmark::Shutdown();
    return 0;
}
