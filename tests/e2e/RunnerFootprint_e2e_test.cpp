// What the real runner leaves on the machine: files in the home and temporary folders, memory
// after a large request once idle, and what it does with a model path that is no regular file or a
// run that cannot get its memory.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "E2ESupport.h"
#include "ProcessMemory.h"

using corvanehost::HostSession;
using corvanehost::Reply;

namespace {

// Generous for anything that takes milliseconds (start-up, a refused model, a small run), so
// that only a hang reaches it.
constexpr int kPatienceMs = 30000;

// Environment variables set for the runners a test starts (they inherit this process's
// environment), restored when the test ends.
class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;
    ~ScopedEnvironment()
    {
        for (auto it = m_saved.crbegin(); it != m_saved.crend(); ++it) {
            if (it->second) {
                qputenv(it->first.constData(), *it->second);
            } else {
                qunsetenv(it->first.constData());
            }
        }
    }

    void set(const char *name, const QByteArray &value)
    {
        m_saved.append({name, qEnvironmentVariableIsSet(name)
                                  ? std::optional<QByteArray>(qgetenv(name))
                                  : std::nullopt});
        qputenv(name, value);
    }

private:
    QList<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};

std::unique_ptr<HostSession> launch(const QString &runner)
{
    HostSession::Options options;
    options.runnerPath = runner;
    options.startTimeoutMs = kPatienceMs;
    options.requestTimeoutMs = kPatienceMs;
    QString error;
    auto session = HostSession::launch(options, &error);
    EXPECT_NE(session, nullptr) << error.toStdString();
    return session;
}

// Every file (hidden ones included) below `folder`, relative to it.
QStringList filesBelow(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files.append(QDir(folder).relativeFilePath(it.next()));
    }
    return files;
}

// Folders of a private home and temporary folder for the runners of one test.
struct PrivateFolders
{
    QTemporaryDir root;
    QString home() const { return root.filePath(QStringLiteral("home")); }
    QString temp() const { return root.filePath(QStringLiteral("tmp")); }
};

// A runner given nothing but a private home and temporary folder, and an environment that asks
// for the runtime's telemetry, is initialised and runs every model; afterwards neither folder
// holds a file (the runner removes its empty crash folder when it exits).
TEST(RunnerFootprint, LeavesNoFileInTheHomeOrTemporaryFolder)
{
    PrivateFolders folders;
    ASSERT_TRUE(folders.root.isValid());
    ASSERT_TRUE(QDir().mkpath(folders.home()));
    ASSERT_TRUE(QDir().mkpath(folders.temp()));
    std::unique_ptr<HostSession> session;
    {
        ScopedEnvironment environment;
        environment.set("HOME", folders.home().toUtf8());
        environment.set("TMPDIR", folders.temp().toUtf8());
        environment.set("XDG_DATA_HOME", (folders.home() + "/.local/share").toUtf8());
        environment.set("XDG_CONFIG_HOME", (folders.home() + "/.config").toUtf8());
        environment.set("XDG_CACHE_HOME", (folders.home() + "/.cache").toUtf8());
        environment.set("XDG_RUNTIME_DIR", folders.home().toUtf8());
        environment.set("ORT_DISABLE_TELEMETRY", "0");
        session = launch(e2e::runnerPath());
    }
    ASSERT_NE(session, nullptr);

    ASSERT_TRUE(session->control(corvane::CONTROL_INIT).success);
    EXPECT_TRUE(session->infer(corvane::INFERENCE_DCAE, {{{0.5f, 1.0f}, {2}, "codes"}}).success);
    EXPECT_TRUE(session->infer(corvane::INFERENCE_MEL2PITCH, {{{1.0f}, {1}, "mel"}}).success);
    const QList<corvanehost::HostTensor> vocoderInputs{
        {{1.0f}, {1}, "mel"}, {{2.0f}, {1}, "pulse"}, {{3.0f}, {1}, "noise"}, {{4.0f}, {1}, "in"}};
    EXPECT_TRUE(session->infer(corvane::INFERENCE_VOCODER, vocoderInputs).success);
    ASSERT_TRUE(session->control(corvane::CONTROL_ENSURE_VOCODER, "fp32").success);
    EXPECT_TRUE(session->infer(corvane::INFERENCE_VOCODER, vocoderInputs).success);
    EXPECT_TRUE(session->control(corvane::CONTROL_RELEASE_SESSIONS).success);
    int exitCode = -1;
    ASSERT_TRUE(session->shutdown(kPatienceMs, &exitCode));
    EXPECT_EQ(exitCode, 0);

    EXPECT_EQ(filesBelow(folders.home()), QStringList{});
    EXPECT_EQ(filesBelow(folders.temp()), QStringList{});
    EXPECT_FALSE(QFileInfo::exists(folders.home() + "/.cache/Microsoft"));
}

// The sanitizer's allocator keeps freed memory in its own quarantine and reserves terabytes of
// address space for its shadow, so neither resident-size nor address-space figures mean here
// what they mean in a normal build.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ADDRESS_SANITIZER() \
    GTEST_SKIP() << "an AddressSanitizer build's memory figures are not the runner's own"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() (void)0
#endif

// A runner with the representative models, initialised, after one ordinary request.
class RepresentativeRunner : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SKIP_UNDER_ADDRESS_SANITIZER();
        ASSERT_TRUE(sandbox.isValid());
        ASSERT_TRUE(sandbox.addRepresentativeModels());
        session = sandbox.launch(kPatienceMs);
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(session->control(corvane::CONTROL_INIT).success);
        const Reply ordinary = e2e::representativeVocoder(*session, 64);
        ASSERT_TRUE(ordinary.success) << ordinary.error.toStdString();
    }

    e2e::RunnerSandbox sandbox;
    std::unique_ptr<HostSession> session;
};

// A large request makes the runtime's memory grow by hundreds of MiB. Requests that follow at once
// find it still there (none of them pays for faulting it in again); once the vocoder has not run
// for a while the runner gives it back, without CONTROL_RELEASE_SESSIONS.
TEST_F(RepresentativeRunner, KeepsALargeRequestsMemoryWhileRequestsFollowAndGivesItBackOnceIdle)
{
    const pid_t pid = session->runner().pid();
    const qint64 before = corvanehost::idleResidentKiB(pid);
    const Reply large = e2e::representativeVocoder(*session, 2048);
    ASSERT_TRUE(large.success) << large.error.toStdString();
    const qint64 peak = corvanehost::processStatusKiB(pid, "VmHWM");
    const qint64 grown = peak - before;
    ASSERT_GT(grown, 100 * 1024) << "the request did not need much memory; before " << before
                                 << " KiB, peak " << peak << " KiB";

    for (int i = 0; i < 3; ++i) {
        const Reply next = e2e::representativeVocoder(*session, 64);
        ASSERT_TRUE(next.success) << next.error.toStdString();
        const qint64 held = corvanehost::processStatusKiB(pid, "VmRSS");
        EXPECT_GT(held - before, grown / 2)
            << "given back inside a request: before " << before << " KiB, peak " << peak
            << " KiB, after request " << i << ": " << held << " KiB";
    }

    // Generous: the runner waits a few seconds of idle; only a give-back that never comes
    // reaches this bound.
    constexpr int kGiveBackPatienceMs = 30000;
    QElapsedTimer clock;
    clock.start();
    qint64 now = corvanehost::processStatusKiB(pid, "VmRSS");
    while (now - before >= grown / 4 && clock.elapsed() < kGiveBackPatienceMs) {
        QThread::msleep(50);
        now = corvanehost::processStatusKiB(pid, "VmRSS");
    }
    EXPECT_LT(now - before, grown / 4)
        << "before " << before << " KiB, peak " << peak << " KiB, idle " << now << " KiB";
    EXPECT_TRUE(session->control(corvane::CONTROL_HEARTBEAT).success);
}

// What a host that polls hears while it waits: it sends a heartbeat once a second, as the host
// guide suggests for collecting log lines, until `done` holds or the generous patience ran out,
// then one more for the lines logged last. Every line the replies carried lands in `lines`.
template <typename Done>
void pollOncePerSecond(HostSession &session, Done done, QList<corvanehost::RunnerLogLine> &lines)
{
    // Only a give-back that never comes reaches this bound.
    constexpr int kGiveBackPatienceMs = 30000;
    QElapsedTimer clock;
    clock.start();
    for (bool last = false;; QThread::msleep(1000)) {
        const Reply heartbeat = session.control(corvane::CONTROL_HEARTBEAT);
        EXPECT_TRUE(heartbeat.success) << heartbeat.transportError.toStdString();
        lines.append(heartbeat.logs);
        if (last) {
            return;
        }
        last = done() || clock.elapsed() > kGiveBackPatienceMs;
    }
}

// The warning and error lines among `lines`, one text each.
QStringList warningsAndErrors(const QList<corvanehost::RunnerLogLine> &lines)
{
    QStringList found;
    for (const corvanehost::RunnerLogLine &line : lines) {
        if (line.level >= corvane::LOG_WARNING) {
            found.append(line.function + ": " + line.message);
        }
    }
    return found;
}

// Resident memory around a large vocoder request and a host's polling after it, in KiB.
struct GiveBack
{
    qint64 before = 0;  // idle, before the request
    qint64 grown = 0;   // the peak's growth above `before`
    qint64 now = 0;     // when the polling ended
    bool given() const { return now - before < grown / 4; }
};

// An idle runner's memory, a 2048-frame vocoder request, then a host that polls once a second
// until the memory is back and `alsoDone` holds. Every line the replies carried lands in `lines`.
GiveBack largeVocoderThenPoll(
    HostSession &session, QList<corvanehost::RunnerLogLine> &lines,
    const std::function<bool()> &alsoDone = [] { return true; })
{
    GiveBack memory;
    const pid_t pid = session.runner().pid();
    memory.before = corvanehost::idleResidentKiB(pid);
    const Reply large = e2e::representativeVocoder(session, 2048);
    EXPECT_TRUE(large.success) << large.error.toStdString();
    lines.append(large.logs);
    memory.grown = corvanehost::processStatusKiB(pid, "VmHWM") - memory.before;
    EXPECT_GT(memory.grown, 100 * 1024) << "the request did not need much memory";
    pollOncePerSecond(
        session,
        [&] {
            memory.now = corvanehost::processStatusKiB(pid, "VmRSS");
            return memory.given() && alsoDone();
        },
        lines);
    EXPECT_TRUE(memory.given()) << "before " << memory.before << " KiB, grown " << memory.grown
                                << " KiB, now " << memory.now << " KiB";
    return memory;
}

class RepresentativeRunnerPolling : public RepresentativeRunner,
                                    public ::testing::WithParamInterface<const char *>
{
};

// A host that keeps polling after a large vocoder run still gets the memory back once the
// vocoder is idle, and no reply tells it anything of the give-back. At fp16 the vocoder served
// a small chunk before; at fp32 its new session served the large one alone.
TEST_P(RepresentativeRunnerPolling, GetsTheMemoryBackAndNoReplyCarriesAWarningOrError)
{
    // Its reply may warn that the vendor's execution provider is missing here: not a give-back's.
    const Reply precision = session->control(corvane::CONTROL_ENSURE_VOCODER, GetParam());
    ASSERT_TRUE(precision.success) << precision.error.toStdString();
    QList<corvanehost::RunnerLogLine> lines;
    largeVocoderThenPoll(*session, lines);
    EXPECT_EQ(warningsAndErrors(lines), QStringList{});
}

INSTANTIATE_TEST_SUITE_P(Precision, RepresentativeRunnerPolling, ::testing::Values("fp16", "fp32"),
                         [](const auto &info) { return std::string(info.param); });

// A model whose give-back cannot work (its file was written in place after loading, so no fresh
// session may be made from it) costs one warning naming it, however often it grows again until
// its session is made anew, and the vocoder still gives its memory back.
TEST(RunnerWithADecoderFileWrittenInPlace, WarnsOnceForItAndTheVocoderStillGivesBack)
{
    SKIP_UNDER_ADDRESS_SANITIZER();
    e2e::RunnerSandbox sandbox;
    ASSERT_TRUE(sandbox.isValid());
    ASSERT_TRUE(sandbox.addRepresentativeModels());
    const std::unique_ptr<HostSession> session = sandbox.launch(kPatienceMs);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->control(corvane::CONTROL_INIT).success);

    // The decoder's run leaves hundreds of MiB in its session, which its failed give-back keeps.
    QList<corvanehost::RunnerLogLine> lines;
    const auto decode = [&] {
        constexpr qint64 kFrames = 8192;
        const Reply decoded =
            session->infer(corvane::INFERENCE_DCAE,
                           {{QList<float>(32 * kFrames, 0.5f), {1, 32, kFrames}, "codes"}});
        EXPECT_TRUE(decoded.success) << decoded.error.toStdString();
        lines.append(decoded.logs);
    };
    decode();
    QFile decoder(QDir(sandbox.modelsDir()).filePath("kestrel_decoder_fp16.onnx"));
    ASSERT_TRUE(decoder.open(QIODevice::Append));
    ASSERT_EQ(decoder.write("\0", 1), 1);
    decoder.close();

    largeVocoderThenPoll(*session, lines, [&] { return !warningsAndErrors(lines).isEmpty(); });
    // The decoder grows again. Its give-back would be due before the vocoder's, which one at a
    // time follows it: once the vocoder's memory is back, no attempt of the decoder's is left.
    decode();
    largeVocoderThenPoll(*session, lines);
    const QStringList warnings = warningsAndErrors(lines);
    ASSERT_EQ(warnings.size(), 1) << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings[0].contains("Failed to give back memory while idle: DCAE "))
        << warnings[0].toStdString();
}

// Rises of a process's resident memory, summed over readings a few milliseconds apart until
// stop(): what a run takes even while another part of the process frees as much at the same
// moment, which one reading before it against one after would net out.
class ResidentRises
{
public:
    explicit ResidentRises(pid_t pid) : m_thread([this, pid] { watch(pid); }) {}
    ResidentRises(const ResidentRises &) = delete;
    ResidentRises &operator=(const ResidentRises &) = delete;
    ~ResidentRises() { stop(); }

    // KiB risen so far.
    qint64 stop()
    {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_risenKiB;
    }

private:
    void watch(pid_t pid)
    {
        qint64 previous = corvanehost::processStatusKiB(pid, "VmRSS");
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const qint64 now = corvanehost::processStatusKiB(pid, "VmRSS");
            if (now < 0) {
                return;
            }
            if (previous >= 0 && now > previous) {
                m_risenKiB += now - previous;
            }
            previous = now;
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_risenKiB{0};
    std::thread m_thread;
};

// Requests that make one model's memory grow on a runner that has served nothing yet. Each
// returns its last reply; the lines of earlier replies go to `lines`.
using GrowingRequests = std::function<Reply(HostSession &, QList<corvanehost::RunnerLogLine> &)>;

Reply onlyVocoderChunk(HostSession &session, QList<corvanehost::RunnerLogLine> &)
{
    return e2e::representativeVocoder(session, 3276);
}

Reply onlyEstimatorRequest(HostSession &session, QList<corvanehost::RunnerLogLine> &)
{
    constexpr qint64 kFrames = 65536;
    QList<float> mel(80 * kFrames);
    for (qsizetype i = 0; i < mel.size(); ++i) {
        mel[i] = float(i % 97) / 97.0f - 0.5f;
    }
    return session.infer(corvane::INFERENCE_MEL2PITCH, {{mel, {1, 80, kFrames}, "mel"}});
}

// One excitation sample too many: the run takes most of a chunk's memory before it fails.
Reply vocoderChunkFailingLate(HostSession &session, QList<corvanehost::RunnerLogLine> &)
{
    return e2e::representativeVocoder(session, 3276, 1);
}

// The vocoder's give-back starts after 2 s of idle. The decoder's large request goes as soon as
// the memory starts going and at the latest a little past those 2 s, so that it meets the
// give-back whether that frees at once or is still getting ready.
Reply decoderMeetingTheVocodersGiveBack(HostSession &session,
                                        QList<corvanehost::RunnerLogLine> &lines)
{
    const pid_t pid = session.runner().pid();
    const Reply chunk = e2e::representativeVocoder(session, 2048);
    EXPECT_TRUE(chunk.success) << chunk.error.toStdString();
    lines.append(chunk.logs);
    QElapsedTimer sinceChunk;
    sinceChunk.start();
    QThread::msleep(2000);
    const qint64 atIdle = corvanehost::processStatusKiB(pid, "VmRSS");
    while (sinceChunk.elapsed() < 2050 &&
           corvanehost::processStatusKiB(pid, "VmRSS") > atIdle - 8 * 1024) {
        QThread::msleep(2);
    }

    constexpr qint64 kFrames = 16384;
    ResidentRises rises(pid);
    const Reply decoded = session.infer(
        corvane::INFERENCE_DCAE, {{QList<float>(32 * kFrames, 0.5f), {1, 32, kFrames}, "codes"}});
    const qint64 risen = rises.stop();
    EXPECT_GT(risen, 100 * 1024) << "the decoder's request did not need much memory: " << risen
                                 << " KiB";
    return decoded;
}

// A switch of the vocoder's precision as soon as the give-back of the model that `grow` made
// grow starts (its thread appears, 2 s after the reply), so that it meets the fresh session's
// making. The switch's own reply, which may warn that the vendor's execution provider is missing
// here, is not the give-back's: a heartbeat's reply follows it.
Reply switchAsTheGiveBackStarts(HostSession &session, QList<corvanehost::RunnerLogLine> &lines,
                                const GrowingRequests &grow)
{
    const pid_t pid = session.runner().pid();
    const Reply grown = grow(session, lines);
    EXPECT_TRUE(grown.success) << grown.error.toStdString();
    lines.append(grown.logs);
    // The field's number is the thread count.
    const qint64 threads = corvanehost::processStatusKiB(pid, "Threads");
    QElapsedTimer clock;
    clock.start();
    while (corvanehost::processStatusKiB(pid, "Threads") <= threads &&
           clock.elapsed() < kPatienceMs) {
        QThread::usleep(500);
    }
    const Reply switched = session.control(corvane::CONTROL_ENSURE_VOCODER, "fp32");
    EXPECT_TRUE(switched.success) << switched.error.toStdString();
    return session.control(corvane::CONTROL_HEARTBEAT);
}

Reply decodersGiveBackMeetsASwitch(HostSession &session, QList<corvanehost::RunnerLogLine> &lines)
{
    return switchAsTheGiveBackStarts(
        session, lines, [](HostSession &host, QList<corvanehost::RunnerLogLine> &) {
            constexpr qint64 kFrames = 8192;
            return host.infer(corvane::INFERENCE_DCAE,
                              {{QList<float>(32 * kFrames, 0.5f), {1, 32, kFrames}, "codes"}});
        });
}

Reply estimatorsGiveBackMeetsASwitch(HostSession &session, QList<corvanehost::RunnerLogLine> &lines)
{
    return switchAsTheGiveBackStarts(session, lines, onlyEstimatorRequest);
}

// Small inputs that the tiny vocoder, which sums its inputs elementwise, broadcasts to
// [12288, 12288] intermediates (576 MiB each) and an output too large for the response area.
Reply broadcastToHugeIntermediates(HostSession &session, QList<corvanehost::RunnerLogLine> &)
{
    constexpr qint64 kLength = 12288;
    QList<float> values(kLength);
    for (qsizetype i = 0; i < values.size(); ++i) {
        values[i] = float(i % 101) / 101.0f;
    }
    return session.infer(corvane::INFERENCE_VOCODER, {{values, {kLength, 1}, "mel"},
                                                      {values, {1, kLength}, "pulse"},
                                                      {{0.5f}, {1}, "noise"},
                                                      {{0.25f}, {1}, "in"}});
}

// A way one model's memory grows, on a runner initialised and nothing more.
struct GrowingCase
{
    const char *name;
    bool tinyModels;
    GrowingRequests send;
    // What the last reply's error says; null when it succeeds.
    const char *error;
    // The memory must also go below max(400 MiB, a quarter of the peak).
    bool belowFloorOrQuarterPeak;
    // Done to the models folder once the runner is initialised; null for nothing.
    bool (*beforehand)(const QString &modelsDir) = nullptr;
};

void PrintTo(const GrowingCase &growing, std::ostream *out)
{
    *out << growing.name;
}

class RunnerWhoseMemoryGrew : public ::testing::TestWithParam<GrowingCase>
{
protected:
    void SetUp() override
    {
        SKIP_UNDER_ADDRESS_SANITIZER();
        ASSERT_TRUE(sandbox.isValid());
        ASSERT_TRUE(GetParam().tinyModels ? sandbox.addTinyModels()
                                          : sandbox.addRepresentativeModels());
        session = sandbox.launch(kPatienceMs);
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(session->control(corvane::CONTROL_INIT).success);
        if (GetParam().beforehand) {
            ASSERT_TRUE(GetParam().beforehand(sandbox.modelsDir()));
        }
    }

    e2e::RunnerSandbox sandbox;
    std::unique_ptr<HostSession> session;
};

// Whatever made a model's memory grow (its first and only request, a failed one, a run beside
// another model's give-back, its file touched), once it is idle the runner gives at least three
// quarters of the growth back, and a host that polls hears nothing of it. A failed request's own
// reply carries its failure; every other reply must carry no warning or error.
TEST_P(RunnerWhoseMemoryGrew, GivesThreeQuartersBackOnceIdleAndSaysNothing)
{
    const GrowingCase &growing = GetParam();
    const pid_t pid = session->runner().pid();
    const qint64 before = corvanehost::idleResidentKiB(pid);
    QList<corvanehost::RunnerLogLine> lines;
    const Reply reply = growing.send(*session, lines);
    ASSERT_TRUE(reply.delivered) << reply.transportError.toStdString();
    if (growing.error) {
        EXPECT_FALSE(reply.success);
        EXPECT_TRUE(reply.error.contains(growing.error)) << reply.error.toStdString();
    } else {
        EXPECT_TRUE(reply.success) << reply.error.toStdString();
        lines.append(reply.logs);
    }
    const qint64 peak = corvanehost::processStatusKiB(pid, "VmHWM");
    const qint64 grown = peak - before;
    ASSERT_GT(grown, 100 * 1024) << "the request did not need much memory; before " << before
                                 << " KiB, peak " << peak << " KiB";

    const qint64 floorOrQuarterPeak = std::max<qint64>(400 * 1024, peak / 4);
    const auto given = [&](qint64 now) {
        return now - before < grown / 4 &&
               (!growing.belowFloorOrQuarterPeak || now < floorOrQuarterPeak);
    };
    qint64 now = -1;
    pollOncePerSecond(
        *session,
        [&] {
            now = corvanehost::processStatusKiB(pid, "VmRSS");
            return given(now);
        },
        lines);
    EXPECT_LT(now - before, grown / 4)
        << "before " << before << " KiB, peak " << peak << " KiB, now " << now << " KiB";
    if (growing.belowFloorOrQuarterPeak) {
        EXPECT_LT(now, floorOrQuarterPeak) << "peak " << peak << " KiB, now " << now << " KiB";
    }
    EXPECT_EQ(warningsAndErrors(lines), QStringList{});
}

INSTANTIATE_TEST_SUITE_P(
    Case, RunnerWhoseMemoryGrew,
    ::testing::Values(
        GrowingCase{"VocodersOnlyRequestIsLarge", false, onlyVocoderChunk, nullptr, false},
        GrowingCase{"EstimatorsOnlyRequestIsLarge", false, onlyEstimatorRequest, nullptr, false},
        // Its times move, its bytes stay those loaded.
        GrowingCase{"EstimatorsFileTouchedBeforeItsOnlyRequestIsLarge", false, onlyEstimatorRequest,
                    nullptr, false,
                    [](const QString &modelsDir) {
                        const QString path = modelsDir + QStringLiteral("/kestrel_pitch_fp32.onnx");
                        return ::utimensat(AT_FDCWD, qPrintable(path), nullptr, 0) == 0;
                    }},
        GrowingCase{"VocoderRequestFailsAtItsLastNode", false, vocoderChunkFailingLate,
                    "MLInferenceException", false},
        GrowingCase{"DecoderRunMeetsTheVocodersGiveBack", false, decoderMeetingTheVocodersGiveBack,
                    nullptr, false},
        GrowingCase{"DecodersGiveBackMeetsAPrecisionSwitch", false, decodersGiveBackMeetsASwitch,
                    nullptr, false},
        GrowingCase{"EstimatorsGiveBackMeetsAPrecisionSwitch", false,
                    estimatorsGiveBackMeetsASwitch, nullptr, false},
        GrowingCase{"BroadcastIsTheFirstRequest", true, broadcastToHugeIntermediates,
                    "Failed to allocate output tensor", true}),
    [](const auto &info) { return std::string(info.param.name); });

// Under an address-space limit a large request cannot get its memory: it is answered as a failed
// inference, and the runner goes on serving, under the same limit.
TEST_F(RepresentativeRunner, ARunThatCannotGetItsMemoryFailsAndTheRunnerGoesOn)
{
    const pid_t pid = session->runner().pid();
    const rlim_t mapped = rlim_t(corvanehost::processStatusKiB(pid, "VmSize")) * 1024;
    ASSERT_GT(mapped, 0u);
    // Room for ordinary requests, not for the hundreds of MiB of the large one.
    struct rlimit limit = {mapped + 64 * 1024 * 1024, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &limit, nullptr), 0);

    const Reply large = e2e::representativeVocoder(*session, 2048);
    ASSERT_TRUE(large.delivered) << large.transportError.toStdString();
    EXPECT_FALSE(large.success);
    EXPECT_EQ(large.error, "MLInferenceException");
    EXPECT_FALSE(e2e::linesContaining(large, "Inference exception:").isEmpty());

    const Reply ordinary = e2e::representativeVocoder(*session, 64);
    EXPECT_TRUE(ordinary.success) << ordinary.error.toStdString();
    EXPECT_TRUE(session->control(corvane::CONTROL_HEARTBEAT).success);
    int exitCode = -1;
    ASSERT_TRUE(session->shutdown(kPatienceMs, &exitCode));
    EXPECT_EQ(exitCode, 0);
}

}  // namespace
