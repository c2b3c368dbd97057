// Latency of each inference method through the real runner process, and how much of it is
// Corvane's own.
//
// Every sample is one request as a host sends it: inputs written to the request area, the
// request posted, the reply awaited, the output copied. A watcher thread sees three moments on
// the control block (request posted, request taken by the runner, reply posted), which split
// the request into the host's writing, the wait for the runner's 10 ms poll tick, the runner's
// side and the host's reading. Each sample goes to two runners in turn:
//
//  - one with the representative models: the latency a host sees;
//  - one with near-zero-cost models of the same input and output shapes (tools/models): the
//    runner's side is then Corvane's own handling of that very request (parsing, reading the
//    inputs, the backend's conversions, placing the output, replying) with almost no model run
//    in it, and the whole request is the latency Corvane adds on top of a model.
//
// A direct in-process ONNX Runtime run of each representative model (same file, inputs and
// thread counts as the runner's sessions) gives the model's own cost. Requests come at random
// moments relative to the tick (a random 0-10 ms idle before each).
//
// Goals, per method: Corvane's handling (median) under 3% of the model's run (median); the
// latency it adds (near-zero model, whole request) at most 5.5 ms median and 11 ms p99, of which
// the wait for the tick is 0-10 ms by construction. A p99 is judged only with at least 10
// samples above it.
//
// Results go to stdout; the log lines of the runners and of this process go to a log file;
// every sample goes to a CSV file (see --out), from which benchmarks/e2e/plot_latency.py draws
// the latency picture.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <immintrin.h>

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Foundation/Platform/SharedMemorySegment.h"
#include "HostSession.h"
#include "LatencySamples.h"
#include "RunnerBesideModels.h"
#include "Scenario.h"

using corvanehost::HostSession;
using corvanehost::HostTensor;
using corvanehost::Reply;
using e2e::kNotMeasured;
using e2e::percentile;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// ----------------------------------------------------------------------------- the log file

std::FILE *g_log = nullptr;

// This process's own log lines (the channel client's) go to the log file, not between results.
void logToFile(QtMsgType, const QMessageLogContext &, const QString &text)
{
    if (g_log) {
        std::fprintf(g_log, "host: %s\n", qPrintable(text));
        std::fflush(g_log);
    }
}

void ortToFile(void *, OrtLoggingLevel, const char *category, const char *, const char *where,
               const char *message)
{
    if (g_log) {
        std::fprintf(g_log, "direct runs: [%s] %s: %s\n", category, where, message);
        std::fflush(g_log);
    }
}

// While alive, this process's standard error is the log file, so a runner started meanwhile
// writes whatever it writes there (its log lines travel in its replies, but the lines it logs
// after its last reply, and anything a library prints, go to its standard error).
class StderrIntoLog
{
public:
    StderrIntoLog()
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        if (g_log && m_saved >= 0) {
            ::dup2(::fileno(g_log), STDERR_FILENO);
        }
    }
    ~StderrIntoLog()
    {
        std::fflush(stderr);
        if (m_saved >= 0) {
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
        }
    }
    StderrIntoLog(const StderrIntoLog &) = delete;
    StderrIntoLog &operator=(const StderrIntoLog &) = delete;

private:
    int m_saved = -1;
};

// ----------------------------------------------------------------------------- the inputs

struct MethodCase
{
    std::string name;  // "DCAE", "MEL2PITCH", "VOCODER_fp32", "VOCODER_fp16"
    corvane::InferenceMethod method;
    QString precision;  // vocoder only
    std::string modelFile;
    QList<HostTensor> inputs;  // in request order
    // The model's input names for each request input (the vocoder's request order is mel,
    // pulse, noise, in).
    std::vector<std::string> modelInputNames;
};

std::vector<MethodCase> methodCases(qint64 codeFrames)
{
    const qint64 melFrames = codeFrames * 4;
    const qint64 samples = melFrames * 256;
    const HostTensor codes{
        corvanehost::seededNoise(32 * codeFrames, 7, 1.0f), {1, 32, codeFrames}, "codes"};
    const HostTensor mel{
        corvanehost::seededNoise(80 * melFrames, 11, 1.0f), {1, 80, melFrames}, "mel"};
    const QList<qint64> excitation{1, 1, samples};
    const HostTensor pulse{corvanehost::pulseTrain(samples, 200), excitation, "pulse"};
    const HostTensor noise{corvanehost::seededNoise(samples, 3, 0.1f), excitation, "noise"};
    const HostTensor in{corvanehost::sine(samples, 220.0 / 24000.0, 0.1f), excitation, "in"};
    const std::vector<std::string> vocoderNames{"mel", "pulse", "noise", "in"};
    return {
        {"DCAE", corvane::INFERENCE_DCAE, {}, "kestrel_decoder_fp16.onnx", {codes}, {"codes"}},
        {"MEL2PITCH", corvane::INFERENCE_MEL2PITCH, {}, "kestrel_pitch_fp32.onnx", {mel}, {"mel"}},
        {"VOCODER_fp32",
         corvane::INFERENCE_VOCODER,
         "fp32",
         "kestrel_vocoder_fp32.onnx",
         {mel, pulse, noise, in},
         vocoderNames},
        {"VOCODER_fp16",
         corvane::INFERENCE_VOCODER,
         "fp16",
         "kestrel_vocoder_fp16.onnx",
         {mel, pulse, noise, in},
         vocoderNames},
    };
}

// ----------------------------------------------------------------------------- shared state

// One request, split at the moments the watcher saw; kNotMeasured where it missed one.
struct Split
{
    double hostWrite = kNotMeasured;
    double tickWait = kNotMeasured;
    double runner = kNotMeasured;
    double hostRead = kNotMeasured;
    double total = kNotMeasured;
};

struct Figures
{
    std::vector<double> direct;      // representative model run, in process
    std::vector<double> directNear;  // near-zero-cost model run, in process
    std::vector<Split> representative;
    std::vector<Split> nearZero;
};

// A runner started in a run folder of its own, beside one set of models.
struct Runner
{
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<HostSession> session;
    // Released before the session, whose end removes the session's names.
    std::unique_ptr<platform::SharedMemorySegment> control;
    corvane::ControlBlock *block = nullptr;
    QString precision;
};

struct Environment
{
    QString modelsDir;
    QString nearZeroDir;
    Runner representative;
    Runner nearZero;
    std::unique_ptr<Ort::Env> env;
    std::vector<MethodCase> cases;
    std::map<std::string, Figures> figures;
    std::vector<Split> heartbeat;
};

Environment *g_env = nullptr;

// ----------------------------------------------------------------------------- direct runs

Ort::Value makeInput(const HostTensor &tensor, ONNXTensorElementDataType type,
                     std::vector<std::vector<Ort::Float16_t>> &halfStore)
{
    const std::vector<int64_t> shape(tensor.shape.begin(), tensor.shape.end());
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
        std::vector<Ort::Float16_t> half;
        half.reserve(size_t(tensor.data.size()));
        for (float v : tensor.data) {
            half.emplace_back(v);
        }
        halfStore.push_back(std::move(half));
        return Ort::Value::CreateTensor<Ort::Float16_t>(
            memory, halfStore.back().data(), halfStore.back().size(), shape.data(), shape.size());
    }
    return Ort::Value::CreateTensor<float>(memory, const_cast<float *>(tensor.data.constData()),
                                           size_t(tensor.data.size()), shape.data(), shape.size());
}

// One model run in this process, set up as the runner sets up its sessions: two intra- and two
// inter-operation threads, the CPU provider, the same model file and inputs. These runs keep their
// memory between runs, as the runner's do for requests of this size (it gives back only what a
// large run took).
class DirectRun
{
public:
    DirectRun(Ort::Env &env, const QString &modelsDir, const MethodCase &c)
        : m_session(
              env,
              QDir(modelsDir).filePath(QString::fromStdString(c.modelFile)).toStdString().c_str(),
              options())
    {
        std::map<std::string, ONNXTensorElementDataType> types;
        Ort::AllocatorWithDefaultOptions allocator;
        for (size_t i = 0; i < m_session.GetInputCount(); ++i) {
            const std::string name = m_session.GetInputNameAllocated(i, allocator).get();
            types[name] =
                m_session.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetElementType();
        }
        m_halfStore.reserve(size_t(c.inputs.size()));
        for (qsizetype i = 0; i < c.inputs.size(); ++i) {
            const std::string &name = c.modelInputNames[size_t(i)];
            m_inputs.push_back(makeInput(c.inputs[i], types.at(name), m_halfStore));
            m_names.push_back(name.c_str());
        }
        m_outputName = m_session.GetOutputNameAllocated(0, allocator).get();
        run();  // warm-up, as the runner's first request after init would have done
    }

    Clock::duration run()
    {
        const char *outputNames[] = {m_outputName.c_str()};
        const auto start = Clock::now();
        auto outputs = m_session.Run(Ort::RunOptions{nullptr}, m_names.data(), m_inputs.data(),
                                     m_inputs.size(), outputNames, 1);
        const auto elapsed = Clock::now() - start;
        benchmark::DoNotOptimize(outputs);
        return elapsed;
    }

private:
    static Ort::SessionOptions options()
    {
        Ort::SessionOptions o;
        o.SetInterOpNumThreads(2);
        o.SetIntraOpNumThreads(2);
        return o;
    }

    Ort::Session m_session;
    std::vector<std::vector<Ort::Float16_t>> m_halfStore;
    std::vector<Ort::Value> m_inputs;
    std::vector<const char *> m_names;
    std::string m_outputName;
};

// The same idle as before each request to the runner: a host's requests come at any moment
// relative to the runner's tick, and not back to back (the runtime's worker threads stop
// spinning after a while).
void idle(std::mt19937 &random)
{
    std::uniform_int_distribution<int> idleUs(0, 10000);
    std::this_thread::sleep_for(std::chrono::microseconds(idleUs(random)));
}

void BM_Direct(benchmark::State &state, size_t caseIndex)
{
    const MethodCase &c = g_env->cases[caseIndex];
    DirectRun direct(*g_env->env, g_env->modelsDir, c);
    DirectRun near(*g_env->env, g_env->nearZeroDir, c);
    std::mt19937 random(54321);
    Figures &f = g_env->figures[c.name];
    for (auto _ : state) {
        state.PauseTiming();
        idle(random);
        state.ResumeTiming();
        const Clock::duration elapsed = direct.run();
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        f.direct.push_back(ms(elapsed));
        state.PauseTiming();
        idle(random);  // the runtime's threads as idle as the runner's before a request
        f.directNear.push_back(ms(near.run()));
        state.ResumeTiming();
    }
    state.counters["median_ms"] = percentile(f.direct, 0.5);
    state.counters["near_zero_median_ms"] = percentile(f.directNear, 0.5);
}

// ----------------------------------------------------------------------------- through Corvane

// Sees a request posted, taken and answered on a control block. One thread for the whole run,
// asleep between requests and spinning only while one is in flight; it asks for a real-time
// priority (when allowed) so that a busy machine does not make it see a moment late.
class Watcher
{
public:
    struct Moments
    {
        Clock::time_point posted{};
        Clock::time_point taken{};
        Clock::time_point replied{};
    };

    // `cpu` >= 0: the core the watcher keeps to itself (nothing else of the run is allowed
    // there), so that its spinning at real-time priority never holds up the runner or the host.
    explicit Watcher(int cpu) : m_thread([this] { loop(); })
    {
        if (cpu < 0) {
            return;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_param param{};
        param.sched_priority = 1;
        m_realtime = pthread_setaffinity_np(m_thread.native_handle(), sizeof set, &set) == 0 &&
                     pthread_setschedparam(m_thread.native_handle(), SCHED_FIFO, &param) == 0;
    }
    ~Watcher()
    {
        m_quit = true;
        m_armed = true;
        m_armed.notify_one();
        m_thread.join();
    }
    bool realtime() const { return m_realtime; }

    void arm(corvane::ControlBlock *block)
    {
        m_block = block;
        m_moments = Moments{};
        m_done = false;
        m_armed = true;
        m_armed.notify_one();
    }
    // What was seen; a zero time for a moment that was missed.
    Moments disarm()
    {
        m_stop = true;
        m_done.wait(false);
        m_stop = false;
        return m_moments;
    }

private:
    void loop()
    {
        for (;;) {
            m_armed.wait(false);
            m_armed = false;
            if (m_quit) {
                return;
            }
            watchOnce();
            m_done = true;
            m_done.notify_one();
        }
    }
    // Spins until `flag` reads `value`; false when told to stop first.
    bool until(const std::atomic<bool> &flag, bool value)
    {
        while (flag.load(std::memory_order_acquire) != value) {
            if (m_stop.load(std::memory_order_relaxed)) {
                return false;
            }
            _mm_pause();
        }
        return true;
    }
    void watchOnce()
    {
        // The client raises requestReady and lowers responseReady together; the runner lowers
        // requestReady when it takes the request and raises responseReady when it replies.
        if (!until(m_block->requestReady, true)) {
            return;
        }
        m_moments.posted = Clock::now();
        if (!until(m_block->requestReady, false)) {
            return;
        }
        m_moments.taken = Clock::now();
        if (!until(m_block->responseReady, true)) {
            return;
        }
        m_moments.replied = Clock::now();
    }

    corvane::ControlBlock *m_block = nullptr;
    Moments m_moments;
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_quit{false};
    bool m_realtime = false;
    std::thread m_thread;
};

Watcher *g_watcher = nullptr;

// One request, timed as the host sees it and split where the watcher saw the moments. False
// when the runner did not answer with success.
template <typename Send>
bool timeRequest(Runner &runner, Send &&send, Split *split)
{
    const auto start = Clock::now();
    g_watcher->arm(runner.block);
    const Reply reply = send(*runner.session);
    const auto end = Clock::now();
    const Watcher::Moments m = g_watcher->disarm();
    if (!reply.success) {
        return false;
    }
    *split = Split{};
    split->total = ms(end - start);
    const Clock::time_point none{};
    // A moment passed unseen leaves the neighbouring parts unmeasured.
    if (m.posted != none) {
        split->hostWrite = ms(m.posted - start);
        if (m.taken != none) {
            split->tickWait = ms(m.taken - m.posted);
        }
    }
    if (m.taken != none && m.replied != none) {
        split->runner = ms(m.replied - m.taken);
    }
    if (m.replied != none) {
        split->hostRead = ms(end - m.replied);
    }
    return true;
}

bool ensurePrecision(Runner &runner, const QString &precision)
{
    if (precision.isEmpty() || runner.precision == precision) {
        return true;
    }
    if (!runner.session->control(corvane::CONTROL_ENSURE_VOCODER, precision).success) {
        return false;
    }
    runner.precision = precision;
    return true;
}

std::vector<double> column(const std::vector<Split> &splits, double Split::*part)
{
    std::vector<double> values;
    for (const Split &s : splits) {
        if (!std::isnan(s.*part)) {
            values.push_back(s.*part);
        }
    }
    return values;
}

// Each sample: one request to the runner with the representative models (timed for Google
// Benchmark's row), then the same request to the runner with the near-zero-cost models.
void BM_Corvane(benchmark::State &state, size_t caseIndex)
{
    const MethodCase &c = g_env->cases[caseIndex];
    Runner &real = g_env->representative;
    Runner &near = g_env->nearZero;
    const auto infer = [&c](HostSession &s) { return s.infer(c.method, c.inputs); };
    for (Runner *r : {&real, &near}) {
        // Warm-up: the first run of a session allocates its buffers.
        if (!ensurePrecision(*r, c.precision) || !infer(*r->session).success) {
            state.SkipWithError("the runner refused the request");
            return;
        }
    }
    std::mt19937 random(12345);
    Figures &f = g_env->figures[c.name];
    for (auto _ : state) {
        idle(random);
        Split split;
        if (!timeRequest(real, infer, &split)) {
            state.SkipWithError("the runner refused the request");
            return;
        }
        state.SetIterationTime(split.total / 1e3);
        f.representative.push_back(split);
        state.PauseTiming();
        idle(random);
        if (!timeRequest(near, infer, &split)) {
            state.SkipWithError("the runner with the near-zero-cost models refused the request");
            return;
        }
        f.nearZero.push_back(split);
        state.ResumeTiming();
    }
    state.counters["median_ms"] = percentile(column(f.representative, &Split::total), 0.5);
    state.counters["p99_ms"] = percentile(column(f.representative, &Split::total), 0.99);
    state.counters["handling_median_ms"] = percentile(column(f.nearZero, &Split::runner), 0.5);
}

// A control request with nothing to run: the channel's round trip and the runner's message
// handling alone, beside the wait for the tick.
void BM_Heartbeat(benchmark::State &state)
{
    std::mt19937 random(777);
    const auto heartbeat = [](HostSession &s) { return s.control(corvane::CONTROL_HEARTBEAT); };
    for (auto _ : state) {
        idle(random);
        Split split;
        if (!timeRequest(g_env->representative, heartbeat, &split)) {
            state.SkipWithError("the runner refused the heartbeat");
            return;
        }
        state.SetIterationTime(split.total / 1e3);
        g_env->heartbeat.push_back(split);
    }
    state.counters["handling_median_ms"] =
        percentile(column(g_env->heartbeat, &Split::runner), 0.5);
}

// ----------------------------------------------------------------------------- set-up, report

bool startRunner(Runner &r, const QString &modelsDir, QString *error)
{
    if (QDir(modelsDir).entryList({QStringLiteral("*.onnx")}).isEmpty()) {
        *error = QStringLiteral("no models in %1 (build the corvane_models target)").arg(modelsDir);
        return false;
    }
    // The runner finds its models in "tessal" beside its executable: a copy of it beside the
    // models, in a temporary run folder.
    corvanehost::RunnerBesideModels started;
    {
        const StderrIntoLog intoLog;
        started = corvanehost::launchBesideModels(
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Corvane")),
            modelsDir, error);
    }
    r.folder = std::move(started.folder);
    r.session = std::move(started.session);
    if (!r.session) {
        return false;
    }
    r.control = platform::SharedMemorySegment::open(
        corvane::controlSegmentName(r.session->runner().sessionId()));
    r.block =
        r.control ? r.control->memory().find<corvane::ControlBlock>("ControlBlock").first : nullptr;
    if (!r.block) {
        *error = QStringLiteral("no control block");
        return false;
    }
    return true;
}

bool setUp(Environment &e, qint64 codeFrames, QString *error)
{
    e.modelsDir = QStringLiteral(CORVANE_REPRESENTATIVE_MODELS_DIR);
    e.nearZeroDir = QStringLiteral(CORVANE_NEAR_ZERO_MODELS_DIR);
    if (!startRunner(e.representative, e.modelsDir, error) ||
        !startRunner(e.nearZero, e.nearZeroDir, error)) {
        return false;
    }
    Ort::InitApi(OrtGetApiBase()->GetApi(22));
    e.env =
        std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "e2e-benchmark", &ortToFile, nullptr);
    e.cases = methodCases(codeFrames);
    return true;
}

// "12.345", or "-" for nothing measured.
std::string cell(double value, int width, int decimals = 3)
{
    char text[64];
    if (std::isnan(value)) {
        std::snprintf(text, sizeof text, "%*s", width, "-");
    } else {
        std::snprintf(text, sizeof text, "%*.*f", width, decimals, value);
    }
    return text;
}

// The p99 of `values`, or NaN (printed "-") when too few samples lie above it.
double judgedP99(const std::vector<double> &values)
{
    return e2e::enoughSamplesFor(values.size(), 0.99) ? percentile(values, 0.99) : kNotMeasured;
}

bool report(const Environment &e)
{
    constexpr double kHandlingShare = 3.0;  // % of the model's run
    constexpr double kAddedMedian = 5.5;    // ms
    constexpr double kAddedP99 = 11.0;      // ms

    std::printf("\nLatency a host sees, representative models, in ms (n: requests):\n");
    std::printf("%-13s %6s %9s | %8s %8s %8s %8s | %8s %8s\n", "method", "n", "model run", "p50",
                "p90", "p99", "max", "tick p50", "tick p99");
    for (const MethodCase &c : e.cases) {
        const auto it = e.figures.find(c.name);
        if (it == e.figures.end() || it->second.representative.empty()) {
            continue;
        }
        const Figures &f = it->second;
        const std::vector<double> total = column(f.representative, &Split::total);
        const std::vector<double> tick = column(f.representative, &Split::tickWait);
        std::printf("%-13s %6zu %s | %s %s %s %s | %s %s\n", c.name.c_str(), total.size(),
                    cell(percentile(f.direct, 0.5), 9).c_str(),
                    cell(percentile(total, 0.5), 8).c_str(),
                    cell(percentile(total, 0.9), 8).c_str(), cell(judgedP99(total), 8).c_str(),
                    cell(percentile(total, 1.0), 8).c_str(), cell(percentile(tick, 0.5), 8).c_str(),
                    cell(judgedP99(tick), 8).c_str());
    }
    std::printf(
        "  model run: median of direct in-process runs of the same model file and inputs\n"
        "    (keeping their memory between runs, as the runner does for requests of this size).\n"
        "  tick: the wait from posting a request until the runner took it.\n");

    std::printf(
        "\nCorvane's own part, near-zero-cost models of the same shapes, in ms (goals: handling "
        "p50 < %.0f%% of the model run; added p50 <= %.1f, p99 <= %.0f):\n",
        kHandlingShare, kAddedMedian, kAddedP99);
    std::printf("%-13s %6s %9s | %8s %8s %9s | %8s %8s | %s\n", "method", "n", "zero run",
                "handling", "hdl p99", "% of run", "added", "add p99", "goals");
    bool allMet = true;
    int judged = 0;
    for (const MethodCase &c : e.cases) {
        const auto it = e.figures.find(c.name);
        if (it == e.figures.end() || it->second.nearZero.empty()) {
            continue;
        }
        const Figures &f = it->second;
        const std::vector<double> handling = column(f.nearZero, &Split::runner);
        const std::vector<double> added = column(f.nearZero, &Split::total);
        const double run = percentile(f.direct, 0.5);
        const double handlingMedian = percentile(handling, 0.5);
        const double share = 100.0 * handlingMedian / run;
        const double addedMedian = percentile(added, 0.5);
        const double addedP99 = judgedP99(added);
        const char *verdict = "met";
        if (std::isnan(run)) {
            verdict = "NOT judged (no direct runs: keep Direct/ in the filter)";
        } else if (std::isnan(addedP99)) {
            verdict = "NOT judged (too few samples for a p99)";
        } else if (!(share < kHandlingShare && addedMedian <= kAddedMedian &&
                     addedP99 <= kAddedP99)) {
            verdict = "NOT met";
        }
        allMet = allMet && std::string(verdict) == "met";
        ++judged;
        std::printf("%-13s %6zu %s | %s %s %s | %s %s | %s\n", c.name.c_str(), added.size(),
                    cell(percentile(f.directNear, 0.5), 9).c_str(), cell(handlingMedian, 8).c_str(),
                    cell(judgedP99(handling), 8).c_str(),
                    (std::isnan(share) ? cell(share, 9) : cell(share, 8, 2) + "%").c_str(),
                    cell(addedMedian, 8).c_str(), cell(addedP99, 8).c_str(), verdict);
    }
    std::printf(
        "  zero run: direct in-process run of the near-zero-cost model (part of the handling).\n"
        "  handling: from the runner taking the request to its reply being posted (seen on the\n"
        "    control block): parsing, reading the inputs, the backend's conversions, placing\n"
        "    the output, building and posting the reply.\n"
        "  added: the whole request as the host sees it (writing the inputs, the wait for the\n"
        "    tick, the handling, the wake-up and copying the output): the latency Corvane adds\n"
        "    on top of a model. The runner takes requests on its 10 ms poll tick, so a request\n"
        "    posted at a random moment waits 0 to 10 ms for it (median about 5, at worst 10):\n"
        "    that wait is most of the added latency, by construction.\n");
    std::string unsplit;
    for (const MethodCase &c : e.cases) {
        const auto it = e.figures.find(c.name);
        if (it == e.figures.end()) {
            continue;
        }
        const Figures &f = it->second;
        const size_t missed = f.representative.size() -
                              column(f.representative, &Split::runner).size() + f.nearZero.size() -
                              column(f.nearZero, &Split::runner).size();
        if (missed > 0) {
            unsplit += " " + c.name + " " + std::to_string(missed);
        }
    }
    if (!unsplit.empty()) {
        std::printf(
            "  requests the watcher could not split (they count in the whole-request "
            "columns only):%s\n",
            unsplit.c_str());
    }
    if (!e.heartbeat.empty()) {
        const std::vector<double> handling = column(e.heartbeat, &Split::runner);
        const std::vector<double> total = column(e.heartbeat, &Split::total);
        std::printf(
            "CONTROL_HEARTBEAT (nothing to run), n %zu: handling p50 %.3f, p99 %s; whole "
            "request p50 %.3f, p99 %s\n",
            total.size(), percentile(handling, 0.5), cell(judgedP99(handling), 0).c_str(),
            percentile(total, 0.5), cell(judgedP99(total), 0).c_str());
    }
    std::printf("%s\n", judged == 0 ? "No method was measured: nothing judged."
                        : allMet    ? "All goals met."
                                    : "Some goals not met.");
    return judged > 0 && allMet;
}

bool writeCsv(const Environment &e, const QString &path, std::string *error)
{
    std::vector<e2e::SampleRow> rows;
    const auto add = [&rows](const std::string &method, const char *model,
                             const std::vector<Split> &splits) {
        for (size_t i = 0; i < splits.size(); ++i) {
            const Split &s = splits[i];
            rows.push_back(
                {method, model, i, s.hostWrite, s.tickWait, s.runner, s.hostRead, s.total});
        }
    };
    const auto addDirect = [&rows](const std::string &method, const char *model,
                                   const std::vector<double> &runs) {
        for (size_t i = 0; i < runs.size(); ++i) {
            e2e::SampleRow row;
            row.method = method;
            row.model = model;
            row.index = i;
            row.totalMs = runs[i];
            rows.push_back(row);
        }
    };
    for (const MethodCase &c : e.cases) {
        const auto it = e.figures.find(c.name);
        if (it == e.figures.end()) {
            continue;
        }
        add(c.name, "representative", it->second.representative);
        add(c.name, "near-zero", it->second.nearZero);
        addDirect(c.name, "direct", it->second.direct);
        addDirect(c.name, "direct-near-zero", it->second.directNear);
    }
    add("HEARTBEAT", "none", e.heartbeat);
    return e2e::writeSamplesCsv(path.toStdString(), rows, error);
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // --frames=N: decoder code frames (mel frames are 4 times, vocoder samples 1024 times as
    // many); --samples=N: requests per method (direct runs and heartbeats: a quarter as many);
    // --out=DIR: where samples.csv and e2e-benchmark.log go.
    qint64 codeFrames = 16;
    int samples = 2000;
    QString out =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../e2e"));
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--frames=", 0) == 0) {
            codeFrames = std::stoll(a.substr(9));
        } else if (a.rfind("--samples=", 0) == 0) {
            samples = std::stoi(a.substr(10));
        } else if (a.rfind("--out=", 0) == 0) {
            out = QString::fromStdString(a.substr(6));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "e2e benchmark: cannot create %s\n", qPrintable(out));
        return 1;
    }
    const QString logPath = QDir(out).filePath(QStringLiteral("e2e-benchmark.log"));
    const QString csvPath = QDir(out).filePath(QStringLiteral("samples.csv"));
    g_log = std::fopen(qPrintable(logPath), "w");
    if (!g_log) {
        std::fprintf(stderr, "e2e benchmark: cannot write %s\n", qPrintable(logPath));
        return 1;
    }
    qInstallMessageHandler(&logToFile);

    // Keep the last core for the watcher: this thread, and so the runners it starts and every
    // thread created later, runs on the others.
    int watcherCpu = -1;
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) == 0 && CPU_COUNT(&all) >= 4) {
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
            if (CPU_ISSET(cpu, &all)) {
                watcherCpu = cpu;
                break;
            }
        }
        cpu_set_t others = all;
        CPU_CLR(watcherCpu, &others);
        if (sched_setaffinity(0, sizeof others, &others) != 0) {
            watcherCpu = -1;
        }
    }

    Environment e;
    QString error;
    if (!setUp(e, codeFrames, &error)) {
        std::fprintf(stderr, "e2e benchmark: %s (log: %s)\n", qPrintable(error),
                     qPrintable(logPath));
        return 1;
    }
    g_env = &e;
    Watcher watcher(watcherCpu);
    g_watcher = &watcher;
    if (!watcher.realtime()) {
        std::printf(
            "Note: no real-time priority for the watcher thread; on a busy machine it may "
            "see a moment late.\n");
    }
    const int fewer = std::max(1, samples / 4);
    benchmark::RegisterBenchmark("Corvane/HEARTBEAT", BM_Heartbeat)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(fewer);
    for (size_t i = 0; i < e.cases.size(); ++i) {
        benchmark::RegisterBenchmark(("Direct/" + e.cases[i].name).c_str(), BM_Direct, i)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(fewer);
        benchmark::RegisterBenchmark(("Corvane/" + e.cases[i].name).c_str(), BM_Corvane, i)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(samples);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report(e);

    std::string csvError;
    if (writeCsv(e, csvPath, &csvError)) {
        std::printf("Samples: %s\n", qPrintable(csvPath));
    } else {
        std::printf("Samples not written: %s\n", csvError.c_str());
    }
    std::printf("Log lines of the runners and of this process: %s\n", qPrintable(logPath));
    std::fflush(stdout);

    for (Runner *r : {&e.representative, &e.nearZero}) {
        r->control.reset();
        r->block = nullptr;
        r->session->shutdown(10000);
    }
    return 0;
}
