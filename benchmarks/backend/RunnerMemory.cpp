// The real runner's resident memory around large requests on the representative models, and
// what its give-backs cost. Each scenario starts a runner of its own and initialises it; most
// send one small warm-up chunk, then one large request:
//   - a 3276-frame chunk (the mel input in the request area, the three sample-rate inputs given
//     as references past its end, which the runner serves as zeros of their stated size);
//   - on the tiny models (beside the test programs), a request whose small inputs broadcast to
//     a huge intermediate (mel [12288, 1], pulse [1, 12288]); its output does not fit the
//     response area, so the reply is "Failed to allocate output tensor".
// For each it prints the resident memory before, at the peak (the kernel's high-water mark),
// right after the reply, and how long the runner took to get below max(400 MiB, 25% of the
// peak), with the verdict against 5 s: once for a host that goes quiet, and once for a host that
// polls with a heartbeat every second (the 3276-frame chunk), with the warning and error lines the
// replies carried (a quiet host reads them with one heartbeat at the end). A runner that serves a
// streaming host never gets a CONTROL_RELEASE_SESSIONS between requests, so this is what it keeps.
// The broadcast request runs once more as the runner's first request, without a warm-up.
// Then streams of four 3276-frame chunks: back to back after a warm-up, and with no warm-up each
// 2.1 s after the previous reply, so that every chunk meets the give-back of the one before; the
// peak after the fourth against the peak after the first (goal at most 1.2). Then the loop's
// longest hold during a give-back: the longest gap in the runner's heartbeat over 6 s after each
// large request, the host quiet (goal: at most one 10 ms tick plus 50 ms).
// Then, per model, the processor time over the same windows after the reply (up to 1.5 s, before
// the model has been idle for 2 s: the request's own tail; then to 10 s, which holds the
// give-back; then to 20 s) of a runner whose only request was a large one (a 3276-frame chunk; mel
// [1, 80, 65536] for the estimator) and of an untouched one (started and initialised only), their
// ratio, and the give-back's cost, the difference in its window (goal at most 200 ms).
// Then what meets a give-back waits: a release, a precision switch (to the other precision and
// to the one in use), a 64-frame chunk and a shutdown, each on a fresh runner 2.05 s after the
// reply of its only 3276-frame chunk, against the same 2.05 s after a 64-frame chunk, which
// leaves nothing to give back (goals: 250 ms; the chunk at most 50 ms more than without).
// Last, per model, the time from the host's reading of the shutdown reply to the runner's exit,
// the shutdown sent as a give-back starts, against none under way (median and max of 7 runners).
//
//   build/<preset>/models/representative/RunnerMemory [--precision fp16|fp32] [--runner PATH]
//                                                     [--only GROUP]...
// (defaults: the configured precision, the runner built with this program; --runner measures
// another build of it, e.g. a baseline, with the same scenarios).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Foundation/Platform/SharedMemorySegment.h"
#include "HostSession.h"
#include "ProcessMemory.h"
#include "RunnerBesideModels.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr qint64 kMelBins = 80;
constexpr qint64 kUpsampling = 256;
constexpr quint64 kRequestAreaBytes = 67108864;
constexpr qint64 kLongChunkFrames = 3276;
constexpr double kGoalSeconds = 5.0;
constexpr double kFloorMiB = 400.0;
// How long to keep watching for the give-back, past the goal, to report when it comes late.
constexpr int kWatchMs = 15000;
constexpr int kIdleCpuMs = 10000;

// The warning and error lines a reply carried.
int warningLines(const corvanehost::Reply &reply)
{
    int count = 0;
    for (const corvanehost::RunnerLogLine &line : reply.logs) {
        if (line.level >= corvane::LOG_WARNING) {
            std::printf("  line: %s\n", qPrintable(line.message.left(300)));
            ++count;
        }
    }
    return count;
}

double statusMiB(pid_t pid, const char *field)
{
    return double(corvanehost::processStatusKiB(pid, field)) / 1024.0;
}

corvanehost::Reply vocoder(corvanehost::HostSession &session, qint64 frames)
{
    using corvanehost::RawInput;
    const qint64 samples = frames * kUpsampling;
    QList<float> mel(kMelBins * frames);
    for (qsizetype i = 0; i < mel.size(); ++i) {
        mel[i] = float(i % 997) / 997.0f - 0.5f;
    }
    const RawInput past{kRequestAreaBytes, quint64(samples) * 4, {1, 1, samples}, {}};
    return session.inferRaw(
        corvane::INFERENCE_VOCODER,
        {{0, quint64(mel.size()) * 4, {1, kMelBins, frames}, QStringLiteral("mel")},
         past,
         past,
         past},
        mel);
}

// Small inputs (98 KiB) that broadcast to a huge intermediate on the tiny vocoder, which sums its
// inputs elementwise: mel [12288, 1] against pulse [1, 12288] gives [12288, 12288] (576 MiB) per
// intermediate, and an output too large for the response area.
corvanehost::Reply broadcast(corvanehost::HostSession &session)
{
    constexpr qint64 kLength = 12288;
    QList<float> values(kLength);
    for (qsizetype i = 0; i < values.size(); ++i) {
        values[i] = float(i % 101) / 101.0f;
    }
    return session.infer(corvane::INFERENCE_VOCODER,
                         {{values, {kLength, 1}, QStringLiteral("mel")},
                          {values, {1, kLength}, QStringLiteral("pulse")},
                          {{0.5f}, {1}, QStringLiteral("noise")},
                          {{0.25f}, {1}, QStringLiteral("in")}});
}

// A runner beside `models`, initialised at `precision` (empty: configured).
class Runner
{
public:
    Runner(const QString &binary, const QString &precision, const QString &models)
        : m_started(corvanehost::launchBesideModels(binary, models, &m_error))
    {
        if (m_started.session && !precision.isEmpty() &&
            !m_started.session->control(corvane::CONTROL_ENSURE_VOCODER, precision).success) {
            m_error = QStringLiteral("CONTROL_ENSURE_VOCODER failed");
            m_started.session.reset();
        }
    }
    ~Runner()
    {
        if (m_started.session && !m_ended) {
            m_started.session->shutdown(10000);
        }
    }

    corvanehost::HostSession *session() { return m_started.session.get(); }
    pid_t pid() { return m_started.session->runner().pid(); }
    const QString &error() const { return m_error; }

    // CONTROL_SHUTDOWN until the runner has ended, in ms; negative when it did not end in time.
    double shutdownMs()
    {
        const Clock::time_point start = Clock::now();
        int exitCode = -1;
        m_ended = m_started.session->shutdown(10000, &exitCode);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return m_ended && exitCode == 0 ? ms : -1;
    }

    // From the host's reading of the CONTROL_SHUTDOWN reply to the runner's end, in ms;
    // negative when it did not end in time or not with 0.
    double exitAfterShutdownReplyMs()
    {
        if (!m_started.session->control(corvane::CONTROL_SHUTDOWN).success) {
            return -1;
        }
        const Clock::time_point replied = Clock::now();
        const std::optional<int> exitCode = m_started.session->runner().waitForExit(10000);
        m_ended = exitCode.has_value();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - replied).count();
        return exitCode == 0 ? ms : -1;
    }

private:
    QString m_error;
    corvanehost::RunnerBesideModels m_started;
    bool m_ended = false;
};

struct Options
{
    QString binary;
    QString precision;
};

QString representativeModels()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/tessal");
}

// One large request on a fresh runner, then the watch for the give-back. False when the
// scenario could not run.
using Request = std::function<corvanehost::Reply(corvanehost::HostSession &)>;

// How the host waits for the give-back.
enum class Host
{
    Quiet,
    // A heartbeat every second.
    Polling,
};

bool memoryScenario(const Options &options, const QString &models, const char *title, Host host,
                    const Request &warmUpRequest, const Request &send)
{
    Runner runner(options.binary, options.precision, models);
    if (!runner.session()) {
        std::fprintf(stderr, "cannot start the runner: %s\n", qPrintable(runner.error()));
        return false;
    }
    const pid_t pid = runner.pid();
    if (warmUpRequest) {
        const corvanehost::Reply warmUp = warmUpRequest(*runner.session());
        if (!warmUp.success) {
            std::fprintf(stderr, "warm-up request failed: %s\n", qPrintable(warmUp.error));
            return false;
        }
    }
    const double before = double(corvanehost::idleResidentKiB(pid)) / 1024.0;

    const corvanehost::Reply reply = send(*runner.session());
    const Clock::time_point replied = Clock::now();
    const double rightAfter = statusMiB(pid, "VmRSS");
    const double peak = statusMiB(pid, "VmHWM");
    const double target = std::max(kFloorMiB, peak / 4);
    double now = rightAfter;
    double seconds = -1;
    int warnings = 0;
    Clock::time_point lastPoll = replied;
    while (Clock::now() - replied < std::chrono::milliseconds(kWatchMs)) {
        if (host == Host::Polling && Clock::now() - lastPoll >= std::chrono::seconds(1)) {
            lastPoll = Clock::now();
            warnings += warningLines(runner.session()->control(corvane::CONTROL_HEARTBEAT));
        }
        now = statusMiB(pid, "VmRSS");
        if (now >= 0 && now < target) {
            seconds = std::chrono::duration<double>(Clock::now() - replied).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::printf("\n%s, %s host: %s in %.0f ms%s%s\n", title,
                host == Host::Polling ? "polling" : "quiet",
                reply.delivered ? (reply.success ? "answered" : "refused") : "not answered",
                double(reply.latencyNs) / 1e6,
                reply.error.isEmpty() ? "" : ", error: ", qPrintable(reply.error));
    for (const corvanehost::RunnerLogLine &line : reply.logs) {
        if (line.message.contains(QStringLiteral("Ort::Exception"))) {
            std::printf("  %s\n", qPrintable(line.message.left(300)));
        }
    }
    std::printf("  %-42s %10.1f\n",
                warmUpRequest ? "resident MiB before (idle, after a warm-up)"
                              : "resident MiB before (idle, no request yet)",
                before);
    std::printf("  %-42s %10.1f\n", "peak (high-water mark)", peak);
    std::printf("  %-42s %10.1f\n", "right after the reply", rightAfter);
    std::printf("  %-42s %10.1f\n", "target: max(400 MiB, 25% of the peak)", target);
    if (seconds >= 0) {
        std::printf("  %-42s %10.2f s (%.1f MiB)  %s\n", "below the target after", seconds, now,
                    seconds <= kGoalSeconds ? "ok" : "LATE");
    } else {
        std::printf("  %-42s %10s (%.1f MiB after %d s)  LATE\n", "below the target after", "never",
                    now, kWatchMs / 1000);
    }
    // What the give-back logged reaches the host with the next reply.
    warnings += warningLines(runner.session()->control(corvane::CONTROL_HEARTBEAT));
    std::printf("  %-42s %10d  %s\n", "warning and error lines in the replies", warnings,
                warnings == 0 ? "ok" : "NOT SILENT");
    return true;
}

// Four same-size long chunks as a streaming host sends them: back to back after a small warm-up,
// or `gapMs` after each reply with no other request, so that each chunk after the first meets
// the give-back of the one before (the vocoder idle 2 s).
bool streamingScenario(const Options &options, int gapMs)
{
    constexpr int kChunks = 4;
    constexpr double kGoal = 1.2;
    Runner runner(options.binary, options.precision, representativeModels());
    if (!runner.session()) {
        std::fprintf(stderr, "cannot start the runner: %s\n", qPrintable(runner.error()));
        return false;
    }
    if (gapMs == 0 && !vocoder(*runner.session(), 64).success) {
        std::fprintf(stderr, "warm-up request failed\n");
        return false;
    }
    double first = 0;
    double last = 0;
    if (gapMs == 0) {
        std::printf("\nstream of %d chunks of %lld frames back to back\n", kChunks,
                    static_cast<long long>(kLongChunkFrames));
    } else {
        std::printf("\nstream of %d chunks of %lld frames, each %.2f s after the previous reply\n",
                    kChunks, static_cast<long long>(kLongChunkFrames), gapMs / 1000.0);
    }
    for (int i = 0; i < kChunks; ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        }
        const corvanehost::Reply reply = vocoder(*runner.session(), kLongChunkFrames);
        if (!reply.success) {
            std::fprintf(stderr, "chunk %d failed: %s\n", i, qPrintable(reply.error));
            return false;
        }
        last = statusMiB(runner.pid(), "VmHWM");
        first = i == 0 ? last : first;
        std::printf("  chunk %d: %6.0f ms, peak %7.1f MiB\n", i + 1, double(reply.latencyNs) / 1e6,
                    last);
    }
    std::printf("  %-42s %10.2f  %s\n", "peak after the last against the first", last / first,
                last / first <= kGoal ? "ok" : "OVER");
    return true;
}

// The longest time over `windowMs` in which the runner's loop left its heartbeat unchanged: the
// loop stores it on every 10 ms tick, so a gap much longer than that is the loop held. Watched
// in the control block, without a request, which would put an older runner's give-back off.
double longestHeartbeatGapMs(const QString &sessionId, int windowMs)
{
    const std::unique_ptr<platform::SharedMemorySegment> segment =
        platform::SharedMemorySegment::open(corvane::controlSegmentName(sessionId));
    const corvane::ControlBlock *block =
        segment ? segment->memory().find<corvane::ControlBlock>("ControlBlock").first : nullptr;
    if (!block) {
        return -1;
    }
    std::int64_t seen = block->heartbeatMs.load();
    Clock::time_point changed = Clock::now();
    double longest = 0;
    const Clock::time_point end = changed + std::chrono::milliseconds(windowMs);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        const std::int64_t now = block->heartbeatMs.load();
        if (now != seen) {
            const Clock::time_point at = Clock::now();
            longest =
                std::max(longest, std::chrono::duration<double, std::milli>(at - changed).count());
            seen = now;
            changed = at;
        }
    }
    return longest;
}

// One large request, then the host goes quiet while the give-back comes: the longest gap in the
// heartbeat shows how long the give-back held the loop.
bool holdScenario(const Options &options, const QString &models, const char *title,
                  const Request &warmUpRequest, const Request &send)
{
    constexpr int kWindowMs = 6000;
    // One tick, and the give-back's own share on top.
    constexpr double kGoalMs = 10.0 + 50.0;
    Runner runner(options.binary, options.precision, models);
    if (!runner.session() || !warmUpRequest(*runner.session()).delivered) {
        std::fprintf(stderr, "cannot start the runner: %s\n", qPrintable(runner.error()));
        return false;
    }
    const double before = statusMiB(runner.pid(), "VmRSS");
    if (!send(*runner.session()).delivered) {
        std::fprintf(stderr, "the large request was not answered\n");
        return false;
    }
    const double peak = statusMiB(runner.pid(), "VmHWM");
    const double longest = longestHeartbeatGapMs(runner.session()->runner().sessionId(), kWindowMs);
    const double after = statusMiB(runner.pid(), "VmRSS");
    std::printf("\n%s: the loop over %d s after it\n", title, kWindowMs / 1000);
    std::printf("  %-42s %7.0f -> %.0f MiB (peak %.0f)\n", "resident memory, before -> after",
                before, after, peak);
    std::printf("  %-42s %10.2f ms  %s\n", "longest heartbeat gap (tick: 10 ms)", longest,
                longest >= 0 && longest <= kGoalMs ? "ok" : "OVER");
    return true;
}

// Processor time of a runner whose only request was `send` and of an untouched one (started and
// initialised only) over the same windows after the reply. The first ends before the model has
// been idle for the give-back's 2 s: what the request itself leaves running. The second holds the
// model's one give-back, whose cost is the difference; the third shows the floor the runner
// returns to (a periodic task would show there).
bool giveBackCpuScenario(const Options &options, const char *title, const Request &send)
{
    constexpr double kGoalMs = 200.0;
    struct Window
    {
        const char *name;
        int endMs;
        bool giveBack;
    };
    constexpr Window kWindows[] = {
        {"0 to 1.5 s (the request's tail)", 1500, false},
        {"1.5 to 10 s (the give-back)", kIdleCpuMs, true},
        {"10 to 20 s", 2 * kIdleCpuMs, false},
    };
    Runner untouched(options.binary, options.precision, representativeModels());
    Runner used(options.binary, options.precision, representativeModels());
    if (!untouched.session() || !used.session()) {
        std::fprintf(stderr, "cannot start the runners: %s %s\n", qPrintable(untouched.error()),
                     qPrintable(used.error()));
        return false;
    }
    const corvanehost::Reply large = send(*used.session());
    const Clock::time_point replied = Clock::now();
    if (!large.success) {
        std::fprintf(stderr, "large request failed: %s\n", qPrintable(large.error));
        return false;
    }
    std::printf(
        "\n%s as the only request: processor time of two runners over the same windows, "
        "ms\n",
        title);
    std::printf("  %-34s %10s %10s %8s\n", "window after the reply", "untouched", "after it",
                "ratio");
    double giveBackMs = 0;
    double untouchedStart = corvanehost::processCpuMs(untouched.pid());
    double usedStart = corvanehost::processCpuMs(used.pid());
    for (const Window &window : kWindows) {
        std::this_thread::sleep_until(replied + std::chrono::milliseconds(window.endMs));
        const double untouchedEnd = corvanehost::processCpuMs(untouched.pid());
        const double usedEnd = corvanehost::processCpuMs(used.pid());
        const double untouchedCpu = untouchedEnd - untouchedStart;
        const double usedCpu = usedEnd - usedStart;
        std::printf("  %-34s %10.1f %10.1f %8.2f\n", window.name, untouchedCpu, usedCpu,
                    untouchedCpu > 0 ? usedCpu / untouchedCpu : 0.0);
        if (window.giveBack) {
            giveBackMs = usedCpu - untouchedCpu;
        }
        untouchedStart = untouchedEnd;
        usedStart = usedEnd;
    }
    std::printf("  %-42s %10.1f ms  %s\n", "give-back: its window, after it - untouched",
                giveBackMs, giveBackMs <= kGoalMs ? "ok" : "OVER");
    return true;
}

// A request that a host sends 2.05 s after a chunk, and its time in ms (negative when it failed).
using Timed = std::function<double(Runner &)>;

// `timed` on a fresh runner 2.05 s after the reply of its only request, a vocoder chunk of
// `frames`; negative when the runner or the chunk failed.
double timedAfterChunk(const Options &options, qint64 frames, const Timed &timed)
{
    Runner runner(options.binary, options.precision, representativeModels());
    if (!runner.session() || !vocoder(*runner.session(), frames).success) {
        std::fprintf(stderr, "cannot start the runner or serve its chunk: %s\n",
                     qPrintable(runner.error()));
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2050));
    return timed(runner);
}

// What meets a give-back waits: each request 2.05 s after a 3276-frame chunk, the vocoder's
// give-back then under way, against the same request 2.05 s after a 64-frame chunk, which leaves
// nothing to give back.
bool meetingScenario(const Options &options)
{
    struct Meeting
    {
        QString what;
        Timed timed;
        double goalMs;
        // The goal is this much over the time without a give-back.
        bool overNone;
    };
    const auto control = [](corvane::ControlCommand command, const QString &precision) {
        return [command, precision](Runner &runner) {
            const corvanehost::Reply reply = runner.session()->control(command, precision);
            return reply.success ? double(reply.latencyNs) / 1e6 : -1.0;
        };
    };
    // The runner starts at fp16 unless told otherwise.
    const QString same = options.precision == QLatin1String("fp32") ? QStringLiteral("fp32")
                                                                    : QStringLiteral("fp16");
    const QString other =
        same == QLatin1String("fp32") ? QStringLiteral("fp16") : QStringLiteral("fp32");
    const std::vector<Meeting> meetings{
        {QStringLiteral("CONTROL_RELEASE_SESSIONS"), control(corvane::CONTROL_RELEASE_SESSIONS, {}),
         250, false},
        {QStringLiteral("CONTROL_ENSURE_VOCODER %1 (the other)").arg(other),
         control(corvane::CONTROL_ENSURE_VOCODER, other), 250, false},
        {QStringLiteral("CONTROL_ENSURE_VOCODER %1 (the same)").arg(same),
         control(corvane::CONTROL_ENSURE_VOCODER, same), 250, false},
        {QStringLiteral("vocoder, 64 frames"),
         [](Runner &runner) {
             const corvanehost::Reply reply = vocoder(*runner.session(), 64);
             return reply.success ? double(reply.latencyNs) / 1e6 : -1.0;
         },
         50, true},
        {QStringLiteral("CONTROL_SHUTDOWN, until the runner ended"),
         [](Runner &runner) { return runner.shutdownMs(); }, 250, false},
    };
    std::printf(
        "\nwhat meets a give-back waits: 2.05 s after a %lld-frame chunk, against 2.05 s "
        "after a 64-frame one, ms\n",
        static_cast<long long>(kLongChunkFrames));
    std::printf("  %-42s %10s %10s %12s\n", "request", "give-back", "none", "goal");
    for (const Meeting &meeting : meetings) {
        const double met = timedAfterChunk(options, kLongChunkFrames, meeting.timed);
        const double none = timedAfterChunk(options, 64, meeting.timed);
        if (met < 0 || none < 0) {
            std::fprintf(stderr, "%s failed\n", qPrintable(meeting.what));
            return false;
        }
        const double goal = meeting.overNone ? none + meeting.goalMs : meeting.goalMs;
        const QString goalText = meeting.overNone ? QStringLiteral("none + %1").arg(meeting.goalMs)
                                                  : QStringLiteral("%1").arg(meeting.goalMs);
        std::printf("  %-42s %10.1f %10.1f %12s  %s\n", qPrintable(meeting.what), met, none,
                    qPrintable(goalText), met <= goal ? "ok" : "OVER");
    }
    return true;
}

// Times from the host's reading of the CONTROL_SHUTDOWN reply to the runner's exit, in ms:
// `count` runners whose only request was `send`, each told to shut down as a give-back starts
// (its thread appears, some 2 s after the reply), against as many told 2.05 s after a 64-frame
// chunk, which leaves nothing to give back.
bool shutdownScenario(const Options &options, const char *title, const Request &send)
{
    constexpr int kCount = 7;
    // A negative time: the runner did not end in time or not with 0.
    const auto exitAfterReply = [&](const Request &request, bool giveBack) {
        Runner runner(options.binary, options.precision, representativeModels());
        if (!runner.session() || !request(*runner.session()).success) {
            std::fprintf(stderr, "cannot start the runner or serve its request: %s\n",
                         qPrintable(runner.error()));
            return -1.0;
        }
        const pid_t pid = runner.pid();
        if (giveBack) {
            // /proc's thread count, read as the field's number.
            const qint64 threads = corvanehost::processStatusKiB(pid, "Threads");
            const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kWatchMs);
            while (corvanehost::processStatusKiB(pid, "Threads") <= threads && Clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2050));
        }
        return runner.exitAfterShutdownReplyMs();
    };
    const Request small = [](corvanehost::HostSession &s) { return vocoder(s, 64); };
    std::vector<double> met;
    std::vector<double> none;
    for (int i = 0; i < kCount; ++i) {
        met.push_back(exitAfterReply(send, true));
        none.push_back(exitAfterReply(small, false));
        if (met.back() < 0 || none.back() < 0) {
            return false;
        }
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf(
        "\n%s as the only request: the shutdown reply to the runner's exit, %d runners each, ms\n",
        title, kCount);
    std::printf("  %-42s %10s %10s\n", "", "median", "max");
    std::printf("  %-42s %10.1f %10.1f\n", "a give-back starting", median(met),
                *std::max_element(met.begin(), met.end()));
    std::printf("  %-42s %10.1f %10.1f\n", "none (2.05 s after a 64-frame chunk)", median(none),
                *std::max_element(none.begin(), none.end()));
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption precisionOption(QStringLiteral("precision"),
                                             QStringLiteral("Vocoder precision (fp16 or fp32)."),
                                             QStringLiteral("text"));
    const QCommandLineOption runnerOption(
        QStringLiteral("runner"), QStringLiteral("The runner executable to measure."),
        QStringLiteral("path"), QStringLiteral(CORVANE_RUNNER_PATH));
    const QCommandLineOption onlyOption(
        QStringLiteral("only"),
        QStringLiteral("Run only this group of rows (memory, streaming, hold, give-back-cpu, "
                       "meeting, shutdown); may be repeated."),
        QStringLiteral("group"));
    parser.addOptions({precisionOption, runnerOption, onlyOption});
    parser.process(app);
    const Options options{parser.value(runnerOption), parser.value(precisionOption)};
    if (!QFile::exists(representativeModels() + QStringLiteral("/kestrel_vocoder_fp32.onnx"))) {
        std::fprintf(stderr, "representative models not found beside the program\n");
        return 1;
    }
    const Request warmUp = [](corvanehost::HostSession &s) { return vocoder(s, 64); };
    const Request longChunk = [](corvanehost::HostSession &s) {
        return vocoder(s, kLongChunkFrames);
    };
    const Request tinyWarmUp = [](corvanehost::HostSession &s) {
        return s.infer(corvane::INFERENCE_VOCODER, {{{1.0f}, {1}, QStringLiteral("mel")},
                                                    {{2.0f}, {1}, QStringLiteral("pulse")},
                                                    {{3.0f}, {1}, QStringLiteral("noise")},
                                                    {{4.0f}, {1}, QStringLiteral("in")}});
    };
    const QString tiny = QStringLiteral(CORVANE_TINY_MODELS);
    const Request largeEstimator = [](corvanehost::HostSession &s) {
        constexpr qint64 kFrames = 65536;
        QList<float> mel(kMelBins * kFrames);
        for (qsizetype i = 0; i < mel.size(); ++i) {
            mel[i] = float(i % 997) / 997.0f - 0.5f;
        }
        return s.infer(corvane::INFERENCE_MEL2PITCH,
                       {{mel, {1, kMelBins, kFrames}, QStringLiteral("mel")}});
    };
    const char *const kLong = "vocoder, 3276 frames";
    const char *const kBroadcast = "tiny vocoder, mel [12288, 1] and pulse [1, 12288]";
    const char *const kFirstBroadcast =
        "tiny vocoder, mel [12288, 1] and pulse [1, 12288] as the first request";
    const std::pair<const char *, std::function<bool()>> kScenarios[] = {
        {"memory",
         [&] {
             return memoryScenario(options, representativeModels(), kLong, Host::Quiet, warmUp,
                                   longChunk) &&
                    memoryScenario(options, representativeModels(), kLong, Host::Polling, warmUp,
                                   longChunk) &&
                    memoryScenario(options, tiny, kBroadcast, Host::Quiet, tinyWarmUp,
                                   &broadcast) &&
                    memoryScenario(options, tiny, kFirstBroadcast, Host::Quiet, {}, &broadcast);
         }},
        {"streaming",
         [&] { return streamingScenario(options, 0) && streamingScenario(options, 2100); }},
        {"hold",
         [&] {
             return holdScenario(options, representativeModels(), kLong, warmUp, longChunk) &&
                    holdScenario(options, tiny, kBroadcast, tinyWarmUp, &broadcast);
         }},
        {"give-back-cpu",
         [&] {
             return giveBackCpuScenario(options, kLong, longChunk) &&
                    giveBackCpuScenario(options, "estimator, mel [1, 80, 65536]", largeEstimator);
         }},
        {"meeting", [&] { return meetingScenario(options); }},
        {"shutdown",
         [&] {
             return shutdownScenario(options, kLong, longChunk) &&
                    shutdownScenario(options, "estimator, mel [1, 80, 65536]", largeEstimator);
         }},
    };
    const QStringList only = parser.values(onlyOption);
    for (const QString &group : only) {
        const bool known =
            std::any_of(std::begin(kScenarios), std::end(kScenarios),
                        [&](const auto &scenario) { return group == scenario.first; });
        if (!known) {
            std::fprintf(stderr, "unknown group: %s; the groups are:", qPrintable(group));
            for (const auto &scenario : kScenarios) {
                std::fprintf(stderr, " %s", scenario.first);
            }
            std::fprintf(stderr, "\n");
            return 2;
        }
    }
    std::printf("runner: %s\n", qPrintable(options.binary));
    bool ok = true;
    for (const auto &[name, scenario] : kScenarios) {
        if (ok && (only.isEmpty() || only.contains(QLatin1String(name)))) {
            ok = scenario();
        }
    }
    return ok ? 0 : 1;
}
