// Round trip of a small message between two processes through the session channel, both ends
// sleeping on their events, against a bare shared-memory ping-pong measured in the same run;
// and how soon a signalled named event wakes a waiter in another process.
//
//   build/<preset>/bin/ChannelBenchmark --benchmark_enable_random_interleaving=true
//
// (Each benchmark runs 15 repetitions; interleaving spreads them over the run in random order,
// so a change in the machine's load during the run does not fall on one side of the comparison
// only.) The results go to standard output, the log lines of the channel and of its peers to a
// file (--log=FILE; default ChannelBenchmark.log beside the program).
//
// The closing lines give the medians, their ratio (goal: at most 2) and the wake-up latency
// (goal: well under 100 us) next to that of a bare futex word, the floor the machine allows.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDebug>
#include <QString>

#include <benchmark/benchmark.h>

#include "../../tests/ipc/PeerProcess.h"
#include "BareChannel.h"
#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Corvane.pb.h"
#include "Foundation/Platform/NamedEvent.h"
#include "Foundation/Platform/ProcessHandle.h"

namespace {

constexpr const char *kPeer = "corvane_ipc_bench_peer";
constexpr int kStartupMs = 20000;

std::string uniqueName(const char *what)
{
    static int counter = 0;
    return std::string("bench_") + what + "_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++);
}

// True once the peer has said it is ready; otherwise the benchmark is marked as failed.
bool peerReady(benchmark::State &state, PeerProcess &peer)
{
    if (peer.readLine(kStartupMs) == "ready") {
        return true;
    }
    state.SkipWithError("peer did not start");
    return false;
}

// A heartbeat control request: the kind of small message the host sends most.
QByteArray smallMessage()
{
    corvane::CorvaneMessage m;
    m.mutable_control_request()->set_request_id(42);
    m.mutable_control_request()->set_command(corvane::CONTROL_HEARTBEAT);
    std::string bytes;
    m.SerializeToString(&bytes);
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

void ChannelRoundTrip(benchmark::State &state)
{
    const std::string id = uniqueName("channel");
    PeerProcess runner(kPeer, {"channel", id});
    if (!peerReady(state, runner)) {
        return;
    }
    const platform::ProcessHandle handle = platform::ProcessHandle::open(runner.pid());
    corvane::CorvaneIPCClient client;
    if (!client.connect(QString::fromStdString(id), &handle)) {
        state.SkipWithError("cannot connect");
        return;
    }
    const QByteArray request = smallMessage();
    QByteArray response;
    for (auto _ : state) {
        if (!client.sendRequest(request, response, -1)) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(response.data());
    }
    client.sendRequest("quit", response, 0);
    runner.wait(kStartupMs);
}

void BareSharedMemoryPingPong(benchmark::State &state)
{
    const std::string name = uniqueName("bare");
    BareChannel bare(name, true);
    if (!bare.isValid()) {
        state.SkipWithError("cannot create the page");
        return;
    }
    PeerProcess peer(kPeer, {"baseline", name});
    if (!peerReady(state, peer)) {
        return;
    }
    const QByteArray request = smallMessage();
    char response[BareChannel::kCapacity];
    for (auto _ : state) {
        bare.send(BareChannel::kRequest, request.constData(), uint32_t(request.size()));
        benchmark::DoNotOptimize(bare.receive(BareChannel::kResponse, response));
    }
    bare.send(BareChannel::kRequest, "", 0);
    peer.wait(kStartupMs);
}

void EventWakeLatency(benchmark::State &state)
{
    const std::string name = uniqueName("wake");
    int error = 0;
    auto go = platform::NamedEvent::create(name + "_go", &error);
    auto ack = platform::NamedEvent::create(name + "_ack", &error);
    BareChannel stamp(name, true);
    if (!go || !ack || !stamp.isValid()) {
        state.SkipWithError("cannot create the events");
        return;
    }
    PeerProcess peer(kPeer, {"wake", name});
    if (!peerReady(state, peer)) {
        return;
    }
    for (auto _ : state) {
        // The probe is back asleep in the kernel well before this gap ends: the figure is the
        // wake-up of a sleeping waiter. Longer gaps let its processor reach deeper idle states.
        ::usleep(static_cast<useconds_t>(state.range(0)));
        const int64_t signalled = BareChannel::monotonicNs();
        go->set();
        ack->wait(platform::NamedEvent::kInfinite);
        state.SetIterationTime(double(stamp.shared()->stampNs - signalled) / 1e9);
    }
    stamp.shared()->stopRequested = true;
    go->set();
    peer.wait(kStartupMs);
}

void BareFutexWakeLatency(benchmark::State &state)
{
    const std::string name = uniqueName("barewake");
    BareChannel bare(name, true);
    if (!bare.isValid()) {
        state.SkipWithError("cannot create the page");
        return;
    }
    PeerProcess peer(kPeer, {"bare-wake", name});
    if (!peerReady(state, peer)) {
        return;
    }
    char reply[BareChannel::kCapacity];
    for (auto _ : state) {
        ::usleep(static_cast<useconds_t>(state.range(0)));
        const int64_t signalled = BareChannel::monotonicNs();
        bare.send(BareChannel::kRequest, "x", 1);
        bare.receive(BareChannel::kResponse, reply);
        state.SetIterationTime(double(bare.shared()->stampNs - signalled) / 1e9);
    }
    bare.send(BareChannel::kRequest, "", 0);
    peer.wait(kStartupMs);
}

BENCHMARK(ChannelRoundTrip)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BareSharedMemoryPingPong)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(EventWakeLatency)
    ->ArgName("gap_us")
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(2000)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

BENCHMARK(BareFutexWakeLatency)
    ->ArgName("gap_us")
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(2000)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

// Keeps each benchmark's median and closes the run with the figures and the ratio.
class MedianReporter : public benchmark::ConsoleReporter
{
public:
    // Colours only on a terminal: written to a file, the escape codes would sit in the figures.
    MedianReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.aggregate_name == "median") {
                m_medianNs[run.run_name.function_name + run.run_name.args] =  // e.g. "gap_us:100"
                    run.GetAdjustedRealTime() * multiplier(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const double channel = m_medianNs["ChannelRoundTrip"];
        const double bare = m_medianNs["BareSharedMemoryPingPong"];
        const double wake = m_medianNs["EventWakeLatencygap_us:100"];
        const double wakeIdle = m_medianNs["EventWakeLatencygap_us:1000"];
        std::printf("\nchannel round trip, median:        %10.2f us\n", channel / 1e3);
        std::printf("bare shared-memory ping-pong, median: %7.2f us\n", bare / 1e3);
        if (bare > 0) {
            std::printf("ratio channel / bare:               %10.2f (goal: at most 2)\n",
                        channel / bare);
        }
        std::printf("named event wake-up, median:        %10.2f us (goal: well under 100)\n",
                    wake / 1e3);
        std::printf("  same, after 1 ms of idle:         %10.2f us\n", wakeIdle / 1e3);
        std::printf("bare futex wake-up, median:         %10.2f us (after 1 ms: %.2f us)\n",
                    m_medianNs["BareFutexWakeLatencygap_us:100"] / 1e3,
                    m_medianNs["BareFutexWakeLatencygap_us:1000"] / 1e3);
    }

private:
    static double multiplier(benchmark::TimeUnit unit)
    {
        switch (unit) {
            case benchmark::kSecond:
                return 1e9;
            case benchmark::kMillisecond:
                return 1e6;
            case benchmark::kMicrosecond:
                return 1e3;
            default:
                return 1;
        }
    }

    std::map<std::string, double> m_medianNs;
};

}  // namespace

// The channel's log lines (a session created, the runner told to quit) are not figures: this
// process's go to its standard error, and while the benchmarks run that is a log file, which
// the peers inherit too.
void logLine(QtMsgType, const QMessageLogContext &, const QString &text)
{
    std::fprintf(stderr, "benchmark: %s\n", qPrintable(text));
}

int main(int argc, char **argv)
{
    // --log=FILE: where the log lines go (default: ChannelBenchmark.log beside this program).
    std::string logPath = std::filesystem::read_symlink("/proc/self/exe").string() + ".log";
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--log=", 6) == 0) {
            logPath = argv[i] + 6;
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) {
        std::fprintf(stderr, "ChannelBenchmark: cannot write %s: %s\n", logPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::fflush(stderr);
    const int savedStderr = ::dup(STDERR_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    ::close(logFd);
    qInstallMessageHandler(&logLine);

    MedianReporter reporter;
    reporter.SetErrorStream(&std::cout);  // the run's context (machine, load) with the results
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::fflush(stderr);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    std::printf("Log lines of the channel and its peers: %s\n", logPath.c_str());
    return 0;
}
