// Latency of each inference method through the real runner process (representative models),
// against a direct in-process ONNX Runtime run of the same model file on the same inputs,
// measured in the same run.
//
// A host's requests arrive at any moment relative to the runner's 10 ms poll tick, so before
// each request the benchmark idles a random 0-10 ms (not timed). A watcher thread sees the
// moment the runner takes the request off the control block, which splits each round trip into
// the wait for the tick and the runner's side (handling + model run).
//
// Goals, per method: median <= run + 5.5 ms, p99 <= run + 11 ms, and Corvane's own handling
// (runner side minus the model run, plus the host's copies) under 3% of the run time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Foundation/Platform/SharedMemorySegment.h"
#include "HostSession.h"
#include "Scenario.h"

using corvanehost::HostSession;
using corvanehost::HostTensor;
using corvanehost::Reply;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const size_t index = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[index];
}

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

struct Figures
{
    std::vector<double> direct;      // model run, in process
    std::vector<double> endToEnd;    // host: inputs written, round trip, output read
    std::vector<double> tickWait;    // request posted until the runner took it
    std::vector<double> beyondTick;  // the round trip less the wait for the tick
    std::vector<double> paired;      // a direct run right after each split request
    int missed = 0;                  // requests the watcher did not see taken (not counted)
};

struct Environment
{
    QString modelsDir;
    std::unique_ptr<QTemporaryDir> runFolder;
    std::unique_ptr<HostSession> session;
    std::unique_ptr<platform::SharedMemorySegment> control;
    corvane::ControlBlock *block = nullptr;
    std::unique_ptr<Ort::Env> env;
    std::vector<MethodCase> cases;
    std::map<std::string, Figures> figures;
    QString currentPrecision;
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
// inter-operation threads, the CPU provider, the same model file and inputs.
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

// The same idle as before each request to the runner: the runtime's worker threads stop
// spinning after a while, and a host's requests do not come back to back.
void idle(std::mt19937 &random)
{
    std::uniform_int_distribution<int> idleUs(0, 10000);
    std::this_thread::sleep_for(std::chrono::microseconds(idleUs(random)));
}

void BM_Direct(benchmark::State &state, size_t caseIndex)
{
    const MethodCase &c = g_env->cases[caseIndex];
    DirectRun direct(*g_env->env, g_env->modelsDir, c);
    std::mt19937 random(54321);
    Figures &f = g_env->figures[c.name];
    for (auto _ : state) {
        state.PauseTiming();
        idle(random);
        state.ResumeTiming();
        const Clock::duration elapsed = direct.run();
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        f.direct.push_back(ms(elapsed));
    }
    state.counters["median_ms"] = percentile(f.direct, 0.5);
    state.counters["p99_ms"] = percentile(f.direct, 0.99);
}

// ----------------------------------------------------------------------------- through Corvane

// Sees a request posted and then taken off the control block. One thread for the whole run,
// asleep between requests and spinning only while one is in flight; it asks for a real-time
// priority (when allowed) so that a busy machine does not make it see the moment late.
class TakeWatcher
{
public:
    // `cpu` >= 0: the core the watcher keeps to itself (nothing else of the run is allowed
    // there), so that its spinning at real-time priority never holds up the runner or the host.
    explicit TakeWatcher(int cpu) : m_thread([this] { loop(); })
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
    ~TakeWatcher()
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
        m_taken = Clock::time_point{};
        m_done = false;
        m_armed = true;
        m_armed.notify_one();
    }
    // The moment the request was taken, or a zero time when it was not seen.
    Clock::time_point disarm()
    {
        m_stop = true;
        m_done.wait(false);
        m_stop = false;
        return m_taken;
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
    void watchOnce()
    {
        while (!m_block->requestReady.load(std::memory_order_acquire)) {
            if (m_stop.load(std::memory_order_relaxed)) {
                return;
            }
            _mm_pause();
        }
        while (m_block->requestReady.load(std::memory_order_acquire)) {
            if (m_stop.load(std::memory_order_relaxed)) {
                return;
            }
            _mm_pause();
        }
        m_taken = Clock::now();
    }

    corvane::ControlBlock *m_block = nullptr;
    Clock::time_point m_taken{};
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_quit{false};
    bool m_realtime = false;
    std::thread m_thread;
};

TakeWatcher *g_watcher = nullptr;

// One timed request: from posting to reply, split at the moment the runner took it off the
// channel. Refused marks the benchmark failed; Unsplit means the watcher missed the take.
enum class Timed
{
    Refused,
    Unsplit,
    Split
};

template <typename Send>
Timed timeRequest(benchmark::State &state, Figures &f, Send &&send, const char *refusal)
{
    const auto start = Clock::now();
    g_watcher->arm(g_env->block);
    const Reply reply = send();
    const auto end = Clock::now();
    const Clock::time_point taken = g_watcher->disarm();
    if (!reply.success) {
        state.SkipWithError(refusal);
        return Timed::Refused;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    f.endToEnd.push_back(ms(end - start));
    if (taken == Clock::time_point{}) {
        // The request was taken before the watcher ever saw it posted: no split for it.
        ++f.missed;
        return Timed::Unsplit;
    }
    f.tickWait.push_back(ms(taken - start));
    f.beyondTick.push_back(ms(end - taken));
    return Timed::Split;
}

void BM_Corvane(benchmark::State &state, size_t caseIndex)
{
    const MethodCase &c = g_env->cases[caseIndex];
    HostSession &session = *g_env->session;
    if (!c.precision.isEmpty() && g_env->currentPrecision != c.precision) {
        const Reply r = session.control(corvane::CONTROL_ENSURE_VOCODER, c.precision);
        if (!r.success) {
            state.SkipWithError("the runner could not switch the vocoder precision");
            return;
        }
        g_env->currentPrecision = c.precision;
    }
    // Warm-up: the first run of a session allocates its buffers.
    if (!session.infer(c.method, c.inputs).success) {
        state.SkipWithError("the runner refused the request");
        return;
    }

    // Each request is paired with a direct run of the same model right after it (untimed for
    // this benchmark), so that both see the machine in the same state.
    DirectRun direct(*g_env->env, g_env->modelsDir, c);
    std::mt19937 random(12345);
    Figures &f = g_env->figures[c.name];
    for (auto _ : state) {
        idle(random);
        const Timed timed = timeRequest(
            state, f, [&] { return session.infer(c.method, c.inputs); },
            "the runner refused the request");
        if (timed == Timed::Refused) {
            return;
        }
        if (timed == Timed::Unsplit) {
            continue;
        }
        state.PauseTiming();
        idle(random);
        f.paired.push_back(ms(direct.run()));
        state.ResumeTiming();
    }
    state.counters["median_ms"] = percentile(f.endToEnd, 0.5);
    state.counters["p99_ms"] = percentile(f.endToEnd, 0.99);
    state.counters["tick_wait_median_ms"] = percentile(f.tickWait, 0.5);
    state.counters["unsplit"] = f.missed;
}

// A control request with nothing to run: the channel's round trip and the runner's message
// handling alone, beyond the wait for the tick. The fixed part of every request's handling.
void BM_Heartbeat(benchmark::State &state)
{
    HostSession &session = *g_env->session;
    std::mt19937 random(777);
    Figures &f = g_env->figures["HEARTBEAT"];
    for (auto _ : state) {
        idle(random);
        const Timed timed = timeRequest(
            state, f, [&] { return session.control(corvane::CONTROL_HEARTBEAT); },
            "the runner refused the heartbeat");
        if (timed == Timed::Refused) {
            return;
        }
    }
    state.counters["beyond_tick_median_ms"] = percentile(f.beyondTick, 0.5);
    state.counters["beyond_tick_p99_ms"] = percentile(f.beyondTick, 0.99);
}

// ----------------------------------------------------------------------------- set-up, report

bool setUp(Environment &e, qint64 codeFrames, QString *error)
{
    const QString bin = QCoreApplication::applicationDirPath();
    e.modelsDir = QStringLiteral(CORVANE_REPRESENTATIVE_MODELS_DIR);
    // The runner finds its models beside its executable: a copy of it beside the
    // representative models, in a temporary run folder.
    e.runFolder = std::make_unique<QTemporaryDir>();
    const QDir run(e.runFolder->path());
    if (!e.runFolder->isValid() || !run.mkdir(QStringLiteral("tessal"))) {
        *error = QStringLiteral("cannot make a run folder");
        return false;
    }
    if (!QFile::copy(QDir(bin).filePath(QStringLiteral("Corvane")),
                     run.filePath(QStringLiteral("Corvane")))) {
        *error = QStringLiteral("cannot copy the runner from %1").arg(bin);
        return false;
    }
    for (const QString &name : QDir(e.modelsDir).entryList({QStringLiteral("*.onnx")})) {
        QFile::copy(QDir(e.modelsDir).filePath(name),
                    run.filePath(QStringLiteral("tessal/") + name));
    }

    HostSession::Options options;
    options.runnerPath = run.filePath(QStringLiteral("Corvane"));
    e.session = HostSession::launch(options, error);
    if (!e.session) {
        return false;
    }
    const Reply init = e.session->control(corvane::CONTROL_INIT);
    if (!init.success) {
        *error = QStringLiteral("CONTROL_INIT failed: %1").arg(init.error);
        return false;
    }
    e.control = platform::SharedMemorySegment::open(
        corvane::controlSegmentName(e.session->runner().sessionId()));
    e.block = e.control->memory().find<corvane::ControlBlock>("ControlBlock").first;
    if (!e.block) {
        *error = QStringLiteral("no control block");
        return false;
    }

    Ort::InitApi(OrtGetApiBase()->GetApi(22));
    e.env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "e2e-benchmark");
    e.cases = methodCases(codeFrames);
    return true;
}

void report(const Environment &e)
{
    // "run" is the median of the direct runs paired with the requests (same moments, same
    // machine state); "alone" the separate direct benchmark's median, for reference.
    std::printf(
        "\nPer method, in ms (goals: median <= run + 5.5, p99 <= run + 11, handling < "
        "3%% of run):\n");
    std::printf("%-13s %7s %7s %8s %8s %8s %8s %8s %9s %9s  %s\n", "method", "alone", "run",
                "median", "p99", "med-run", "p99-run", "tickwait", "handling", "handling%",
                "goals");
    bool allMet = true;
    for (const MethodCase &c : e.cases) {
        const auto it = e.figures.find(c.name);
        if (it == e.figures.end() || it->second.paired.empty() || it->second.endToEnd.empty()) {
            continue;
        }
        const Figures &f = it->second;
        const double alone = percentile(f.direct, 0.5);
        const double run = percentile(f.paired, 0.5);
        const double median = percentile(f.endToEnd, 0.5);
        const double p99 = percentile(f.endToEnd, 0.99);
        const double tick = percentile(f.tickWait, 0.5);
        // Everything but the model run and the wait for the tick: the host's copies and the
        // channel, the runner's parsing, reading, placing and replying; per request, against
        // the direct run paired with it.
        std::vector<double> handling;
        for (size_t i = 0; i < f.beyondTick.size() && i < f.paired.size(); ++i) {
            handling.push_back(f.beyondTick[i] - f.paired[i]);
        }
        const double handlingMedian = percentile(handling, 0.5);
        const double share = 100.0 * handlingMedian / run;
        const bool met = median <= run + 5.5 && p99 <= run + 11.0 && share < 3.0;
        allMet = allMet && met;
        std::printf("%-13s %7.3f %7.3f %8.3f %8.3f %8.3f %8.3f %8.3f %9.3f %8.2f%%  %s\n",
                    c.name.c_str(), alone, run, median, p99, median - run, p99 - run, tick,
                    handlingMedian, share, met ? "met" : "NOT met");
    }
    const auto hb = e.figures.find("HEARTBEAT");
    if (hb != e.figures.end() && !hb->second.beyondTick.empty()) {
        std::printf(
            "CONTROL_HEARTBEAT beyond the tick (channel and message handling alone): "
            "median %.3f, p99 %.3f; tick wait median %.3f\n",
            percentile(hb->second.beyondTick, 0.5), percentile(hb->second.beyondTick, 0.99),
            percentile(hb->second.tickWait, 0.5));
    }
    std::printf("%s\n", allMet ? "All goals met." : "Some goals not met.");
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // --frames=N: decoder code frames (mel frames are 4 times, vocoder samples 1024 times as
    // many); --samples=N: requests per method.
    qint64 codeFrames = 16;
    int samples = 300;
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--frames=", 0) == 0) {
            codeFrames = std::stoll(a.substr(9));
        } else if (a.rfind("--samples=", 0) == 0) {
            samples = std::stoi(a.substr(10));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    // Keep the last core for the watcher: this thread, and so the runner it starts and every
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
        cpu_set_t rest = all;
        CPU_CLR(watcherCpu, &rest);
        if (sched_setaffinity(0, sizeof rest, &rest) != 0) {
            watcherCpu = -1;
        }
    }

    Environment e;
    QString error;
    if (!setUp(e, codeFrames, &error)) {
        std::fprintf(stderr, "e2e benchmark: %s\n", qPrintable(error));
        return 1;
    }
    g_env = &e;
    TakeWatcher watcher(watcherCpu);
    g_watcher = &watcher;
    if (!watcher.realtime()) {
        std::fprintf(stderr,
                     "e2e benchmark: no real-time priority for the watcher thread; "
                     "on a busy machine the tick wait may be seen late\n");
    }
    benchmark::RegisterBenchmark("Corvane/HEARTBEAT", BM_Heartbeat)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(samples);
    for (size_t i = 0; i < e.cases.size(); ++i) {
        benchmark::RegisterBenchmark(("Direct/" + e.cases[i].name).c_str(), BM_Direct, i)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(samples);
        benchmark::RegisterBenchmark(("Corvane/" + e.cases[i].name).c_str(), BM_Corvane, i)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(samples);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report(e);

    int exitCode = -1;
    e.session->shutdown(10000, &exitCode);
    return 0;
}
