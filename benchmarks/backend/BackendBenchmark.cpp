// Backend run time against a direct ONNX Runtime run, per representative model, in one process:
// same model file, same session options (createSessionOptionsForPrecision), same environment and
// same input values, runs without run options. The direct run wraps ready-made buffers and reads
// the output in place; the backend copies its inputs into runtime tensors and its output back into
// a TensorData, which is the overhead measured. After the runs it prints each row's median times,
// the ratio to the direct run and its verdict against the goal:
//   - the four models at request size through the backend: at most 1.05;
//   - long vocoder chunks (310 frames, inputs just over 1 MiB, and 3276 frames), back to back,
//     through the backend and through the real runner: at most 1.1;
//   - per frame, a 3000-frame chunk through the real runner against a 250-frame one (third of
//     three back-to-back chunks each): at most 1.3;
//   - long chunks run directly with the backend's options, which leave the runtime's planned
//     memory pattern off, against the same with it on: at most 1.1.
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

#if defined(CORVANE_RUNNER_PATH)
#include "HostSession.h"
#include "RunnerBesideModels.h"
#endif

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

// The backend's session options, or the same with the runtime's planned memory pattern back on
// (its default), the yardstick for leaving it off.
Ort::SessionOptions directOptions(bool fp16Options, bool plannedMemory)
{
    Ort::SessionOptions options = createSessionOptionsForPrecision(fp16Options);
    if (plannedMemory) {
        options.EnableMemPattern();
    }
    return options;
}

// A session made the way the backend makes its own, outside the backend.
struct DirectModel
{
    DirectModel(const char *file, bool fp16Options, bool plannedMemory = false)
        : session(MLOnnxUtils::createSession(modelPath(file),
                                             directOptions(fp16Options, plannedMemory)))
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
    DirectRun(const char *file, bool fp16Options, bool plannedMemory = false)
        : m_model(file, fp16Options, plannedMemory)
    {
    }

    void addFloat(const char *name, const TensorData &tensor)
    {
        m_floats.push_back(
            std::make_unique<std::vector<float>>(tensor.data.begin(), tensor.data.end()));
        const std::vector<int64_t> dims(tensor.shape.begin(), tensor.shape.end());
        m_names.push_back(name);
        m_values.push_back(Ort::Value::CreateTensor<float>(
            m_memory, m_floats.back()->data(), m_floats.back()->size(), dims.data(), dims.size()));
    }

    void addHalf(const char *name, const TensorData &tensor)
    {
        m_halves.push_back(std::make_unique<std::vector<Ort::Float16_t>>());
        for (float v : tensor.data) {
            m_halves.back()->emplace_back(v);
        }
        const std::vector<int64_t> dims(tensor.shape.begin(), tensor.shape.end());
        m_names.push_back(name);
        m_values.push_back(Ort::Value::CreateTensor<Ort::Float16_t>(
            m_memory, m_halves.back()->data(), m_halves.back()->size(), dims.data(), dims.size()));
    }

    void run()
    {
        const char *output = m_model.outputNames.front().c_str();
        std::vector<Ort::Value> out = m_model.session.Run(
            Ort::RunOptions{nullptr}, m_names.data(), m_values.data(), m_values.size(), &output, 1);
        benchmark::DoNotOptimize(out.front().GetTensorMutableData<void>());
    }

private:
    DirectModel m_model;
    Ort::MemoryInfo m_memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<std::unique_ptr<std::vector<float>>> m_floats;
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

// The direct run of a vocoder file on these inputs (the model's own order: mel, pulse, in,
// noise).
std::unique_ptr<DirectRun> directVocoder(const char *file, bool fp16Options, const TensorData &mel,
                                         const TensorData &pulse, const TensorData &noise,
                                         const TensorData &in, bool plannedMemory = false)
{
    auto direct = std::make_unique<DirectRun>(file, fp16Options, plannedMemory);
    direct->addFloat("mel", mel);
    direct->addFloat("pulse", pulse);
    direct->addFloat("in", in);
    direct->addFloat("noise", noise);
    return direct;
}

// One vocoder run through the backend against the direct run of `file` with the same options.
// The backend recreates the vocoder with options from the requested precision: half-precision
// options for "fp16", single-precision ones for "fp32". `warmUps` runs of each side come before
// the timing.
void vocoder(benchmark::State &state, const char *precision, const char *file, bool fp16Options,
             const TensorData &mel, const TensorData &pulse, const TensorData &noise,
             const TensorData &in, int warmUps)
{
    TessalInferenceOnnxBackend *backend = TessalInferenceOnnxBackend::instance();
    if (!backend->ensureVocoderSession(QString::fromLatin1(precision))) {
        state.SkipWithError("vocoder not loaded");
        return;
    }
    const std::unique_ptr<DirectRun> direct =
        directVocoder(file, fp16Options, mel, pulse, noise, in);
    const auto backendRun = [&] {
        benchmark::DoNotOptimize(backend->runVocoderInference(mel, pulse, noise, in));
    };
    for (int i = 0; i < warmUps; ++i) {
        direct->run();
        backendRun();
    }
    paired(state, *direct, backendRun);
}

void BM_VocoderFp16(benchmark::State &state)
{
    const Inputs &in = inputs();
    vocoder(state, "fp16", "kestrel_vocoder_fp16.onnx", true, in.vocoderMel, in.pulse, in.noise,
            in.in, 0);
}
void BM_VocoderFp32(benchmark::State &state)
{
    const Inputs &in = inputs();
    vocoder(state, "fp32", "kestrel_vocoder_fp32.onnx", false, in.vocoderMel, in.pulse, in.noise,
            in.in, 0);
}

// Long vocoder chunks: `frames` mel frames and their 256-fold sample-rate inputs, at the
// default precision (the half-precision file with half-precision options).
constexpr const char *kDefaultVocoderFile = "kestrel_vocoder_fp16.onnx";

struct VocoderChunk
{
    explicit VocoderChunk(int64_t frames)
        : mel(randomTensor({1, 80, frames}, 11)),
          pulse(randomTensor({1, 1, frames * 256}, 12)),
          noise(randomTensor({1, 1, frames * 256}, 13)),
          in(randomTensor({1, 1, frames * 256}, 14))
    {
    }
    TensorData mel, pulse, noise, in;
};

const VocoderChunk &chunk(int64_t frames)
{
    static std::map<int64_t, std::unique_ptr<VocoderChunk>> chunks;
    std::unique_ptr<VocoderChunk> &found = chunks[frames];
    if (!found) {
        found = std::make_unique<VocoderChunk>(frames);
    }
    return *found;
}

void BM_VocoderLong(benchmark::State &state)
{
    const VocoderChunk &c = chunk(state.range(0));
    // Both sides hold what a chunk of this size needs before the timing starts: the runtime
    // plans a run's memory from its first run of a shape and takes that plan's block in the
    // second, so the third is the first that takes nothing new.
    vocoder(state, "fp16", kDefaultVocoderFile, true, c.mel, c.pulse, c.noise, c.in, 2);
}

// Long chunks run directly with the backend's options against the same with the runtime's
// planned memory pattern: what leaving the plan off (one chunk's memory for a stream, not two)
// costs. The "direct" side is the planned one.
void BM_UnplannedAgainstPlanned(benchmark::State &state)
{
    const VocoderChunk &c = chunk(state.range(0));
    const std::unique_ptr<DirectRun> planned =
        directVocoder(kDefaultVocoderFile, true, c.mel, c.pulse, c.noise, c.in, true);
    const std::unique_ptr<DirectRun> unplanned =
        directVocoder(kDefaultVocoderFile, true, c.mel, c.pulse, c.noise, c.in);
    for (int i = 0; i < 2; ++i) {
        planned->run();
        unplanned->run();
    }
    paired(state, *planned, [&] { unplanned->run(); });
}

#if defined(CORVANE_RUNNER_PATH)
// The real runner, started once beside the representative models and initialised (default
// precision), serving requests as a host sends them.
corvanehost::HostSession *runner()
{
    static const corvanehost::RunnerBesideModels started = corvanehost::launchBesideModels(
        QStringLiteral(CORVANE_RUNNER_PATH),
        QCoreApplication::applicationDirPath() + QStringLiteral("/tessal"));
    return started.session.get();
}

// One chunk through the runner, in the request's order (mel, pulse, noise, in).
bool runnerVocoder(corvanehost::HostSession &session, const VocoderChunk &c)
{
    const corvanehost::Reply reply =
        session.infer(corvane::INFERENCE_VOCODER, {{c.mel.data, c.mel.shape, "mel"},
                                                   {c.pulse.data, c.pulse.shape, "pulse"},
                                                   {c.noise.data, c.noise.shape, "noise"},
                                                   {c.in.data, c.in.shape, "in"}});
    benchmark::DoNotOptimize(reply.output.constData());
    return reply.success;
}

void BM_RunnerVocoderLong(benchmark::State &state)
{
    corvanehost::HostSession *session = runner();
    if (!session) {
        state.SkipWithError("runner not started");
        return;
    }
    const VocoderChunk &c = chunk(state.range(0));
    const std::unique_ptr<DirectRun> direct =
        directVocoder(kDefaultVocoderFile, true, c.mel, c.pulse, c.noise, c.in);
    for (int i = 0; i < 2; ++i) {
        direct->run();
        if (!runnerVocoder(*session, c)) {
            state.SkipWithError("runner request failed");
            return;
        }
    }
    // A refused request or a runner gone takes no time worth a verdict: such a run reports
    // the error instead.
    int failures = 0;
    paired(state, *direct, [&] { failures += runnerVocoder(*session, c) ? 0 : 1; });
    if (failures > 0) {
        state.SkipWithError("runner request failed");
    }
}

// Per frame, a long chunk against a short one through the runner: the third of three
// back-to-back chunks of each size, so neither pays for memory the other left or took.
void BM_RunnerPerFrame(benchmark::State &state)
{
    corvanehost::HostSession *session = runner();
    if (!session) {
        state.SkipWithError("runner not started");
        return;
    }
    constexpr int64_t kShort = 250;
    constexpr int64_t kLong = 3000;
    using Clock = std::chrono::steady_clock;
    int failures = 0;
    const auto thirdOfThree = [&](int64_t frames) {
        Clock::duration third{};
        for (int i = 0; i < 3; ++i) {
            const Clock::time_point start = Clock::now();
            failures += runnerVocoder(*session, chunk(frames)) ? 0 : 1;
            third = Clock::now() - start;
        }
        return std::chrono::duration<double, std::milli>(third).count() / double(frames);
    };
    double shortTotal = 0;
    double longTotal = 0;
    for (auto _ : state) {
        const double shortMs = thirdOfThree(kShort);
        const double longMs = thirdOfThree(kLong);
        shortTotal += shortMs;
        longTotal += longMs;
        state.SetIterationTime(longMs * double(kLong) / 1000.0);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["short_ms_per_frame"] = shortTotal / iterations;
    state.counters["long_ms_per_frame"] = longTotal / iterations;
    state.counters["ratio"] = longTotal / shortTotal;
    if (failures > 0) {
        state.SkipWithError("runner request failed");
    }
}
#endif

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
BENCHMARK(BM_VocoderLong)->Arg(310)->Arg(3276)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_UnplannedAgainstPlanned)
    ->Arg(310)
    ->Arg(3276)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
#if defined(CORVANE_RUNNER_PATH)
BENCHMARK(BM_RunnerVocoderLong)
    ->Arg(310)
    ->Arg(3276)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_RunnerPerFrame)->Unit(benchmark::kMillisecond)->UseManualTime();
#endif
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
            const std::string name =
                run.run_name.function_name +
                (run.run_name.args.empty() ? std::string() : "/" + run.run_name.args);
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

    struct Row
    {
        const char *label;
        const char *benchmark;
        double goal;
    };
    const Row rows[] = {
        {"Decoder", "BM_Decoder", 1.05},
        {"Mel2Pitch", "BM_Mel2Pitch", 1.05},
        {"VocoderFp16", "BM_VocoderFp16", 1.05},
        {"VocoderFp32", "BM_VocoderFp32", 1.05},
        {"Vocoder 310 frames, backend", "BM_VocoderLong/310", 1.1},
        {"Vocoder 3276 frames, backend", "BM_VocoderLong/3276", 1.1},
        {"Vocoder 310 frames, runner", "BM_RunnerVocoderLong/310", 1.1},
        {"Vocoder 3276 frames, runner", "BM_RunnerVocoderLong/3276", 1.1},
        {"310 frames, unplanned memory", "BM_UnplannedAgainstPlanned/310", 1.1},
        {"3276 frames, unplanned memory", "BM_UnplannedAgainstPlanned/3276", 1.1},
    };
    std::printf("\n%-30s %12s %12s %8s %6s  %s\n", "row (vs direct)", "through ms", "direct ms",
                "ratio", "goal", "verdict");
    for (const Row &row : rows) {
        const auto found = reporter.results.find(row.benchmark);
        if (found == reporter.results.end()) {
            continue;
        }
        benchmark::UserCounters &c = found->second;
        const double ratio = c["ratio"];
        std::printf("%-30s %12.3f %12.3f %8.3f %6.2f  %s\n", row.label, double(c["backend_ms"]),
                    double(c["direct_ms"]), ratio, row.goal, ratio <= row.goal ? "ok" : "OVER");
    }
    const auto perFrame = reporter.results.find("BM_RunnerPerFrame");
    if (perFrame != reporter.results.end()) {
        benchmark::UserCounters &c = perFrame->second;
        const double ratio = c["ratio"];
        std::printf("\n%-30s %12s %12s %8s %6s  %s\n", "runner, ms per frame", "3000 fr", "250 fr",
                    "ratio", "goal", "verdict");
        std::printf("%-30s %12.4f %12.4f %8.3f %6.2f  %s\n", "third of three back to back",
                    double(c["long_ms_per_frame"]), double(c["short_ms_per_frame"]), ratio, 1.3,
                    ratio <= 1.3 ? "ok" : "OVER");
    }
    TessalInferenceOnnxBackend::instance()->releaseSessions();
    benchmark::Shutdown();
    return 0;
}
