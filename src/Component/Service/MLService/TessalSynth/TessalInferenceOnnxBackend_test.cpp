#include "Component/Service/MLService/TessalSynth/TessalInferenceOnnxBackend.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Base/Core/Common/SingletonDefine.h"
#include "Component/Service/MLService/Corvane/Adapters/DravikSlots.h"
#include "Component/Service/MLService/MLException.h"
#include "Component/Service/MLService/MLOnnxEnvironment.h"
#include "Component/Service/MLService/MLOnnxUtils.h"
#include "Component/Service/MLService/MLTestApplication.h"
#include "Foundation/Platform/DllSearchPath.h"
#include "Foundation/Platform/GraphicsAdapters.h"
#include "LogCapture.h"

using testsupport::expectedLine;
using testsupport::LogCapture;
using testsupport::sourceLineOf;

namespace {

// Registered once at load, so gtest sets up the application environment before the first test
// reaches the registry.
[[maybe_unused]] ::testing::Environment *const kApplication =
    ::testing::AddGlobalTestEnvironment(new mltest::ApplicationEnvironment);

// The backend's source file. sourceLineOf searches it so that each expected line carries the line
// number of the statement containing the needle.
const char *const kSource = CORVANE_TESSAL_BACKEND_SOURCE;
// Every backend line begins with "[" plus this tag plus ":", which backendLines filters on.
const QString kTag = QStringLiteral("TessalInferenceOnnxBackend");
const QString kHolder = QStringLiteral("TessalInferenceOnnxBackend::SessionHolder::");
const QString kOptions = QStringLiteral("createSessionOptionsForPrecision");

// ------------------------------------------------------------------ expected log lines

QString line(const char *needle, const QString &function, const QString &parts)
{
    // Builds the exact text that the log call found by `needle` produces under `function`.
    return expectedLine(kTag, function, sourceLineOf(kSource, needle), parts);
}

QStringList providerLines()
{
    // One line per runtime provider, in the runtime's order, matching the constructor's debug
    // loop.
    QStringList lines;
    for (const std::string &provider : Ort::GetAvailableProviders()) {
        lines << line(
            "\"Available provider:\"", kHolder + QStringLiteral("SessionHolder"),
            QStringLiteral("Available provider: \"%1\"").arg(QString::fromStdString(provider)));
    }
    return lines;
}

// The provider-choice line and, since this runtime build offers neither GPU provider, the
// warning naming the provider and the options that were asked for.
QStringList choiceLines(bool intel, const char *openVinoPrecision = "FP16")
{
    // `openVinoPrecision` appears only in the Intel warning; the DirectML lines carry no
    // precision.
    if (intel) {
        return {
            line("<< kIntelChoice", kOptions,
                 QStringLiteral("Detected Intel GPU, using OpenVINO execution provider")),
            line("<< kProviderMissing", kOptions,
                 QStringLiteral("Execution provider not offered by this ONNX Runtime build, using "
                                "the CPU provider: \"OpenVINOExecutionProvider\" "
                                "\"device_type=GPU precision=%1\"")
                     .arg(QString::fromLatin1(openVinoPrecision)))};
    }
    return {
        line("<< kOtherChoice", kOptions,
             QStringLiteral("Detected non-Intel GPU, using DirectML execution provider")),
        line("<< kProviderMissing", kOptions,
             QStringLiteral("Execution provider not offered by this ONNX Runtime build, using the "
                            "CPU provider: \"DmlExecutionProvider\" \"device_id=0\""))};
}

QString preferenceLine(const QString &preference)
{
    return line("\"Vocoder precision preference:\"",
                kHolder + QStringLiteral("determineInitialVocoderPrecision"),
                QStringLiteral("Vocoder precision preference: \"%1\"").arg(preference));
}

QString unknownPreferenceLine(const QString &preference)
{
    return line("\"Unknown vocoder precision preference:\"",
                kHolder + QStringLiteral("determineInitialVocoderPrecision"),
                QStringLiteral("Unknown vocoder precision preference: \"%1\" , defaulting to fp16")
                    .arg(preference));
}

QString createdLine(const QString &precision)
{
    return line("\"Created vocoder session with precision:\"",
                kHolder + QStringLiteral("SessionHolder"),
                QStringLiteral("Created vocoder session with precision: %1").arg(precision));
}

QString recreatedLine(const QString &precision)
{
    return line(
        "\"Successfully recreated vocoder session with precision:\"",
        kHolder + QStringLiteral("recreateVocoderSession"),
        QStringLiteral("Successfully recreated vocoder session with precision: %1").arg(precision));
}

QString recreateFailedLine(const QString &precision, const QString &what)
{
    return line("\"Failed to recreate vocoder session with precision\"",
                kHolder + QStringLiteral("recreateVocoderSession"),
                QStringLiteral("Failed to recreate vocoder session with precision \"%1\" : %2")
                    .arg(precision, what));
}

QString alreadyLoadedLine(const QString &precision)
{
    return line("\"Vocoder session already loaded with correct precision:\"",
                kHolder + QStringLiteral("ensureVocoderSession"),
                QStringLiteral("Vocoder session already loaded with correct precision: \"%1\"")
                    .arg(precision));
}

QString releasedLine()
{
    return line("\"ONNX sessions released.\"",
                QStringLiteral("TessalInferenceOnnxBackend::releaseSessions"),
                QStringLiteral("ONNX sessions released."));
}

QString optionsFailedPrefix(int code)
{
    return line("\"Failed to initialize session options\"",
                kHolder + QStringLiteral("SessionHolder"),
                QStringLiteral("Failed to initialize session options %1 ").arg(code));
}

// A whole holder build on a machine whose adapters choose `intel` or not.
QStringList buildLines(bool intel, const QString &preference, const QString &precision)
{
    QStringList lines = providerLines();
    // Three option builds in the constructor's order: decoder FP16, mel-to-pitch FP32, then
    // vocoder FP16 whatever the preference.
    lines << choiceLines(intel, "FP16") << choiceLines(intel, "FP32") << choiceLines(intel, "FP16");
    lines << preferenceLine(preference);
    // Mirrors determineInitialVocoderPrecision: only these three texts go without the
    // unknown-preference warning.
    if (preference != QLatin1String("auto") && preference != QLatin1String("fp16") &&
        preference != QLatin1String("fp32")) {
        lines << unknownPreferenceLine(preference);
    }
    lines << createdLine(precision);
    return lines;
}

QStringList backendLines(const LogCapture &capture)
{
    QStringList lines;
    for (const QString &text : capture.texts()) {
        // Keeps only the backend's own lines, dropping those of the utilities and the runtime.
        if (text.startsWith(QLatin1Char('[') + kTag + QLatin1Char(':'))) {
            lines << text;
        }
    }
    return lines;
}

std::string joined(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n')).toStdString();
}

// ------------------------------------------------------------------ fixtures

class FixedConfig : public IDravikConfig
{
public:
    explicit FixedConfig(const QString &value) : m_value(value) {}
    QString value() override { return m_value; }

private:
    QString m_value;
};

const TensorData kMel{{1.0f, 0.0f}, {2}};
const TensorData kPulse{{2.0f, 1.0f}, {2}};
const TensorData kNoise{{3.0f, 2.0f}, {2}};
const TensorData kIn{{0.0f, 3.0f}, {2}};
// The tiny vocoders compute mel + 4 pulse + 16 in + 64 noise; the half-precision file adds 0.5.
const QList<float> kFp32Audio{1 + 8 + 0 + 192, 0 + 4 + 48 + 128};
// The fp32 sums 201 and 180, each plus the half-precision file's 0.5.
const QList<float> kFp16Audio{201.5f, 180.5f};

class TessalBackend : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The singleton lives across tests, so releasing here makes every test start without a
        // holder.
        sut = TessalInferenceOnnxBackend::instance();
        ASSERT_NE(sut, nullptr);
        sut->releaseSessions();
    }

    void TearDown() override
    {
        // Resets every seam, so no test's adapters, offered providers or configuration reach the
        // next test.
        sut->releaseSessions();
        setConfig(nullptr);
        setOfferedExecutionProvidersForTesting(std::nullopt);
        platform::setGraphicsAdaptersForTesting(std::nullopt);
    }

    // Stands in the given adapter names for the platform's list, in order; gpuVendor reads only
    // the first.
    void useAdapters(const std::vector<std::string> &names)
    {
        std::vector<platform::GraphicsAdapter> adapters;
        for (const std::string &name : names) {
            adapters.push_back({name, 0, false});
        }
        platform::setGraphicsAdaptersForTesting(adapters);
    }

    // Builds the holder when needed, and checks the two-value shape of the tiny vocoders' output.
    QList<float> vocoderAudio()
    {
        const TensorData out = sut->runVocoderInference(kMel, kPulse, kNoise, kIn);
        EXPECT_EQ(out.shape, QList<qint64>{2});
        return out.data;
    }

    TessalInferenceOnnxBackend *sut = nullptr;
};

TEST_F(TessalBackend, InstanceIsOneObjectRegisteredAfterTheEnvironment)
{
    EXPECT_EQ(TessalInferenceOnnxBackend::instance(), sut);
    SingletonHelper *registry = SingletonHelper::appInstance();
    ASSERT_NE(registry, nullptr);
    // Ids follow registration order: the environment's comes first, so it is destroyed last.
    qint64 environmentId = -1;
    qint64 backendId = -1;
    // Scans the first 16 registry ids; both objects must be among them.
    for (qint64 id = 0; id < 16; ++id) {
        if (registry->get<MLOnnxEnvironment>(id) == MLOnnxEnvironment::instance()) {
            environmentId = id;
        }
        if (registry->get<TessalInferenceOnnxBackend>(id) == sut) {
            backendId = id;
        }
    }
    ASSERT_GE(environmentId, 0);
    // A higher id means the backend registered after the environment and is destroyed before it.
    EXPECT_GT(backendId, environmentId);
}

TEST_F(TessalBackend, ReleaseWithoutSessionsDoesNothingAndTwiceLogsOnce)
{
    LogCapture capture;
    // With no holder there is nothing to release and no line is logged.
    sut->releaseSessions();
    EXPECT_TRUE(capture.texts().isEmpty());

    sut->ensureSessions();
    capture.clear();
    sut->releaseSessions();
    // The second call finds no holder, so only one released line appears.
    sut->releaseSessions();
    EXPECT_EQ(capture.texts(), QStringList{releasedLine()});
    EXPECT_EQ(capture.messages().first().type, QtInfoMsg);
}

constexpr TessalModel kModels[] = {TessalModel::DCAE, TessalModel::Mel2Pitch, TessalModel::Vocoder};
// Values of each input of a large run: 32 MiB a float tensor.
constexpr qint64 kLarge = 8 << 20;

// A run of `model` on the tiny models whose values the session's arena keeps: several times
// kLarge bytes.
void largeRun(TessalInferenceOnnxBackend &backend, TessalModel model)
{
    // 8,388,608 ones. Each tiny model returns as many values as it receives, which the assertions
    // check.
    const QList<float> values(kLarge, 1.0f);
    switch (model) {
        case TessalModel::DCAE:
            ASSERT_EQ(backend.runDCAEInference(TensorData{values, {kLarge}}).data.size(), kLarge);
            break;
        case TessalModel::Mel2Pitch:
            // The estimator takes a [n, 1] shape, as the smaller runs below also use.
            ASSERT_EQ(backend.runMel2PitchInference(TensorData{values, {kLarge, 1}}).data.size(),
                      kLarge);
            break;
        case TessalModel::Vocoder: {
            const TensorData input{values, {kLarge}};
            ASSERT_EQ(backend.runVocoderInference(input, input, input, input).data.size(), kLarge);
            break;
        }
    }
}

// Without sessions the give-back loads nothing.
TEST_F(TessalBackend, IdleSessionsLoadNothingWithoutSessions)
{
    LogCapture capture;
    for (const TessalModel model : kModels) {
        // With no holder both idle calls return at once. The release afterwards logs nothing,
        // which shows that neither call built one.
        EXPECT_EQ(sut->idleMemoryBytes(model), 0);
        EXPECT_EQ(sut->makeIdleSession(model), nullptr);
    }
    sut->releaseSessions();
    EXPECT_TRUE(capture.texts().isEmpty()) << "the give-back built a holder";
}

// What a large run leaves in a model's session counts as held, for that model alone, until a
// fresh session takes its place: made and installed without a line, it computes as before.
TEST_F(TessalBackend, ALargeRunsMemoryIsHeldByItsModelUntilAFreshSessionIsInstalled)
{
    // Builds the holder and checks the starting output before any idle work.
    EXPECT_EQ(vocoderAudio(), kFp16Audio);
    for (const TessalModel model : kModels) {
        SCOPED_TRACE(tessalModelName(model));
        largeRun(*sut, model);
        const std::int64_t held = sut->idleMemoryBytes(model);
        // `held` is in bytes and kLarge counts values, so this asks for more than 8 MiB held.
        EXPECT_GT(held, kLarge);
        for (const TessalModel other : kModels) {
            if (other != model) {
                // One model's large run grows only its own arena; the others stay below kLarge /
                // 4, that is 2 MiB.
                EXPECT_LT(sut->idleMemoryBytes(other), kLarge / 4) << tessalModelName(other);
            }
        }
        LogCapture capture;
        // The result is non-null because installation hands back the object that now carries the
        // replaced session.
        EXPECT_NE(sut->installIdleSession(sut->makeIdleSession(model)), nullptr);
        EXPECT_TRUE(capture.texts().isEmpty()) << capture.texts().join('\n').toStdString();
        // After the swap the recorded figure is the spare's own creation size, which no run has
        // grown yet.
        EXPECT_EQ(sut->idleMemoryBytes(model), 0);
    }
    EXPECT_EQ(vocoderAudio(), kFp16Audio);
    // The tiny estimator computes 2x + 0.5, so 1 gives 2.5. The decoder returns its input, and 1.5
    // survives half precision exactly.
    EXPECT_EQ(sut->runMel2PitchInference(TensorData{{1.0f}, {1, 1}}).data, QList<float>{2.5f});
    EXPECT_EQ(sut->runDCAEInference(TensorData{{1.5f}, {1}}).data, QList<float>{1.5f});
}

struct ChangeCase
{
    const char *name;
    // Changes the sessions between the making and the installation.
    void (*change)(TessalInferenceOnnxBackend &backend);
    TessalModel model;
    // The change made that model's own session anew.
    bool stale;
    QList<float> audio;
};

void PrintTo(const ChangeCase &c, std::ostream *os)
{
    *os << c.name;
}

class TessalBackendChanged : public TessalBackend, public ::testing::WithParamInterface<ChangeCase>
{
};

void switchTheVocoder(TessalInferenceOnnxBackend &backend)
{
    ASSERT_TRUE(backend.ensureVocoderSession("fp32"));
}

// A fresh session made before its model's session changed is stale: its installation hands it
// back and the session in place stays, with what it holds. Another model's change leaves it
// good: it takes the place of the session it was made from, with all that session held.
TEST_P(TessalBackendChanged, AFreshSessionIsHandedBackOnlyWhenItsModelsSessionChanged)
{
    const TessalModel model = GetParam().model;
    EXPECT_EQ(vocoderAudio(), kFp16Audio);
    // Grows the model's arena so that the session in place has something to give back.
    largeRun(*sut, model);
    // Made before the change, so it carries the count from before.
    std::unique_ptr<TessalIdleSession> fresh = sut->makeIdleSession(model);
    ASSERT_NE(fresh, nullptr);
    GetParam().change(*sut);
    if (GetParam().stale) {
        // The new session's own growth, which the stale one must not take away.
        largeRun(*sut, model);
    }
    const std::int64_t held = sut->idleMemoryBytes(model);
    ASSERT_GT(held, kLarge);
    EXPECT_NE(sut->installIdleSession(std::move(fresh)), nullptr);
    // A stale spare is refused and the growth stays held. A current spare replaces the session, so
    // nothing is held.
    EXPECT_EQ(sut->idleMemoryBytes(model), GetParam().stale ? held : 0);
    EXPECT_EQ(vocoderAudio(), GetParam().audio);
}

// Tracing "SessionsReleasedAndLoadedAgain": the release moves the decoder's count, and the large
// run builds a new holder and moves it again, so the spare is stale. The rebuilt vocoder is fp16
// from "auto". A vocoder switch moves only the vocoder count, so spares for the decoder or
// estimator still install.
INSTANTIATE_TEST_SUITE_P(
    Table, TessalBackendChanged,
    ::testing::Values(
        ChangeCase{"VocoderReplaced", switchTheVocoder, TessalModel::Vocoder, true, kFp32Audio},
        ChangeCase{"SessionsReleasedAndLoadedAgain",
                   [](TessalInferenceOnnxBackend &backend) { backend.releaseSessions(); },
                   TessalModel::DCAE, true, kFp16Audio},
        ChangeCase{"VocoderReplacedWhileTheDecodersIsMade", switchTheVocoder, TessalModel::DCAE,
                   false, kFp32Audio},
        ChangeCase{"VocoderReplacedWhileTheEstimatorsIsMade", switchTheVocoder,
                   TessalModel::Mel2Pitch, false, kFp32Audio},
        ChangeCase{"SessionsReleasedAndInitialisedWhileTheEstimatorsIsMade",
                   [](TessalInferenceOnnxBackend &backend) {
                       // The release moves every count and ensureSessions moves them again, so the
                       // estimator's spare is stale even though a holder exists.
                       backend.releaseSessions();
                       backend.ensureSessions();
                   },
                   TessalModel::Mel2Pitch, true, kFp16Audio}),
    [](const auto &info) { return std::string(info.param.name); });

// Fresh sessions are made on a thread of their own while the main thread runs, switches the
// vocoder's precision and releases the sessions: nothing waits for the making, it never fails,
// and the installations on the main thread leave every run's result as it was.
TEST_F(TessalBackend, FreshSessionsAreMadeBesideRunsAndReplacements)
{
    EXPECT_EQ(vocoderAudio(), kFp16Audio);
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::atomic<int> failures{0};
    std::mutex mutex;
    std::vector<std::unique_ptr<TessalIdleSession>> waiting;
    // Cycles through the three models by `made`. A null spare, made while no holder existed, is
    // simply skipped.
    std::thread maker([&] {
        while (!stop.load()) {
            try {
                std::unique_ptr<TessalIdleSession> fresh =
                    sut->makeIdleSession(kModels[made % kTessalModelCount]);
                if (fresh) {
                    std::lock_guard<std::mutex> lock(mutex);
                    waiting.push_back(std::move(fresh));
                }
            } catch (const std::exception &) {
                // Any exception counts as a failure; the test expects none.
                ++failures;
            }
            ++made;
        }
    });
    for (int round = 0; round < 20; ++round) {
        // Even rounds begin on fp16 and odd ones on fp32, as the previous round's switch left the
        // vocoder.
        EXPECT_EQ(vocoderAudio(), round % 2 ? kFp32Audio : kFp16Audio);
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (std::unique_ptr<TessalIdleSession> &fresh : waiting) {
                // Stale spares come back and are destroyed at once; current ones replace their
                // session. The output checks around this show both cases leave the results as they
                // were.
                sut->installIdleSession(std::move(fresh));
            }
            waiting.clear();
        }
        EXPECT_EQ(vocoderAudio(), round % 2 ? kFp32Audio : kFp16Audio);
        ASSERT_TRUE(sut->ensureVocoderSession(round % 2 ? "fp16" : "fp32"));
        EXPECT_EQ(vocoderAudio(), round % 2 ? kFp16Audio : kFp32Audio);
        // Every fourth round drops the holder. Those rounds are odd and end on fp16, and the next
        // round's rebuild also starts at fp16 from "auto", so the alternation holds.
        if (round % 4 == 3) {
            sut->releaseSessions();
        }
    }
    stop.store(true);
    maker.join();
    EXPECT_GT(made.load(), 0);
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(TessalBackend, FirstRunBuildsAllThreeSessionsThenRuns)
{
    LogCapture capture;
    // Each value is mapped to 2x + 0.5: 1, -2 and 0.25 give 2.5, -3.5 and 1.0, and the shape is
    // kept.
    const TensorData out = sut->runMel2PitchInference(TensorData{{1.0f, -2.0f, 0.25f}, {3, 1}});
    EXPECT_EQ(out.data, (QList<float>{2.5f, -3.5f, 1.0f}));
    EXPECT_EQ(out.shape, (QList<qint64>{3, 1}));
    EXPECT_EQ(joined(backendLines(capture)), joined(buildLines(false, "auto", "fp16")));

    // The sessions are reused: a second run loads nothing.
    capture.clear();
    // A single value with shape {1}, which the estimator also accepts.
    sut->runMel2PitchInference(TensorData{{0.0f}, {1}});
    EXPECT_TRUE(backendLines(capture).isEmpty());
}

TEST_F(TessalBackend, DecoderInputIsSentInHalfPrecision)
{
    const TensorData out =
        sut->runDCAEInference(TensorData{{70000.0f, 0.1f, 6.0e-8f, -1.5f}, {1, 2, 2}});
    EXPECT_EQ(out.shape, (QList<qint64>{1, 2, 2}));
    // These are half precision's limits: 70000 is beyond its largest finite value and becomes
    // infinity, 0.1 rounds, 6e-8 becomes 2^-24 (the smallest positive half), and -1.5 is exact.
    EXPECT_EQ(out.data,
              (QList<float>{std::numeric_limits<float>::infinity(),
                            halfBitsToFloat(floatToHalfBits(0.1f)), std::ldexp(1.0f, -24), -1.5f}));
}

TEST_F(TessalBackend, VocoderInputsReachTheModelUnderTheirOwnNames)
{
    // Parameter order mel, pulse, noise, in; the model weighs "in" by 16 and "noise" by 64.
    EXPECT_EQ(vocoderAudio(), kFp16Audio);
    ASSERT_TRUE(sut->ensureVocoderSession(QStringLiteral("fp32")));
    EXPECT_EQ(vocoderAudio(), kFp32Audio);
}

TEST_F(TessalBackend, PrecisionSwitchingLoadsEachFileOnlyWhenTheTextChanges)
{
    sut->ensureSessions();
    LogCapture capture;
    // The same text as loaded gives a debug line and no reload.
    EXPECT_TRUE(sut->ensureVocoderSession(QStringLiteral("fp16")));
    EXPECT_EQ(backendLines(capture), QStringList{alreadyLoadedLine("fp16")});
    EXPECT_EQ(capture.messages().first().type, QtDebugMsg);

    capture.clear();
    EXPECT_TRUE(sut->ensureVocoderSession(QStringLiteral("fp32")));
    EXPECT_EQ(vocoderAudio(), kFp32Audio);
    EXPECT_TRUE(sut->ensureVocoderSession(QStringLiteral("fp16")));
    EXPECT_EQ(vocoderAudio(), kFp16Audio);
    // Each switch builds options again, logging the choice and the warning, and then the recreated
    // line.
    EXPECT_EQ(joined(backendLines(capture)),
              joined(choiceLines(false) + QStringList{recreatedLine("fp32")} + choiceLines(false) +
                     QStringList{recreatedLine("fp16")}));
}

TEST_F(TessalBackend, OnAnIntelAdapterEachModelGetsItsOpenVinoPrecision)
{
    useAdapters({"Intel(R) Iris(R) Xe Graphics"});
    LogCapture capture;
    sut->ensureSessions();
    // Decoder FP16, mel-to-pitch FP32, vocoder FP16 whatever precision is then chosen.
    EXPECT_EQ(joined(backendLines(capture)), joined(buildLines(true, "auto", "fp16")));

    struct Step
    {
        const char *precision;
        const char *openVino;  // the options the recreation asks for
        QList<float> audio;
    };
    // "FP16" is not exactly "fp32", so the half-precision file loads, and not exactly "fp16", so
    // the options are FP32; the empty text behaves the same way. Each step's text differs from the
    // one before, so every step reloads.
    const Step steps[] = {
        {"fp32", "FP32", kFp32Audio},
        {"FP16", "FP32", kFp16Audio},  // not exactly "fp16": the half file, single options
        {"fp16", "FP16", kFp16Audio},  // a different text, so loaded again
        {"", "FP32", kFp16Audio},
    };
    for (const Step &step : steps) {
        capture.clear();
        const QString precision = QString::fromLatin1(step.precision);
        EXPECT_TRUE(sut->ensureVocoderSession(precision)) << step.precision;
        EXPECT_EQ(joined(backendLines(capture)),
                  joined(choiceLines(true, step.openVino) + QStringList{recreatedLine(precision)}))
            << step.precision;
        EXPECT_EQ(vocoderAudio(), step.audio) << step.precision;
    }
    capture.clear();
    // A null QString compares equal to the empty text just loaded, so nothing is reloaded.
    EXPECT_TRUE(sut->ensureVocoderSession(QString()));
    EXPECT_EQ(backendLines(capture), QStringList{alreadyLoadedLine("")});
}

TEST_F(TessalBackend, ConfiguredPreferenceChoosesTheFirstVocoder)
{
    struct Case
    {
        const char *preference;  // null: no configuration adapter
        const char *precision;
        QList<float> audio;
    };
    // Only exact "fp32" loads the single-precision file. "FP32", "" and "best" warn and load fp16;
    // no configuration and "auto" load fp16 without a warning.
    const Case cases[] = {
        {nullptr, "fp16", kFp16Audio}, {"auto", "fp16", kFp16Audio}, {"fp16", "fp16", kFp16Audio},
        {"fp32", "fp32", kFp32Audio},  {"FP32", "fp16", kFp16Audio}, {"", "fp16", kFp16Audio},
        {"best", "fp16", kFp16Audio},
    };
    for (const Case &c : cases) {
        std::unique_ptr<FixedConfig> config;
        if (c.preference) {
            config = std::make_unique<FixedConfig>(QString::fromLatin1(c.preference));
        }
        setConfig(config.get());
        LogCapture capture;
        sut->ensureSessions();
        const QString preference =
            c.preference ? QString::fromLatin1(c.preference) : QStringLiteral("auto");
        EXPECT_EQ(joined(backendLines(capture)),
                  joined(buildLines(false, preference, QString::fromLatin1(c.precision))))
            << preference.toStdString();
        EXPECT_EQ(vocoderAudio(), c.audio) << preference.toStdString();
        // Released after each case, so the next ensureSessions builds afresh and reads the
        // preference again.
        sut->releaseSessions();
        setConfig(nullptr);
    }
}

// The vocoder's options are made, half precision, before the preference is read: a single
// precision preference loads the single-precision file with them.
TEST_F(TessalBackend, OnAnIntelAdapterASinglePrecisionPreferenceStillGetsHalfPrecisionOptions)
{
    useAdapters({"Intel(R) UHD Graphics 770"});
    FixedConfig config(QStringLiteral("fp32"));
    setConfig(&config);
    LogCapture capture;
    sut->ensureSessions();
    // Decoder FP16, mel-to-pitch FP32, vocoder FP16, then the preference and the fp32 file.
    EXPECT_EQ(joined(backendLines(capture)), joined(buildLines(true, "fp32", "fp32")));
    EXPECT_EQ(vocoderAudio(), kFp32Audio);

    // Asked for again by name, the loaded precision is kept: nothing is rebuilt.
    capture.clear();
    // The exact text "fp32" matches what was loaded, so nothing is rebuilt.
    EXPECT_TRUE(sut->ensureVocoderSession(QStringLiteral("fp32")));
    EXPECT_EQ(backendLines(capture), QStringList{alreadyLoadedLine("fp32")});
    setConfig(nullptr);
}

TEST_F(TessalBackend, SinglePrecisionAskedOfANewBackendBuildsThenReloads)
{
    LogCapture capture;
    // There is no holder yet, so the call builds one at the default fp16 and then replaces the
    // vocoder with fp32.
    EXPECT_TRUE(sut->ensureVocoderSession(QStringLiteral("fp32")));
    EXPECT_EQ(joined(backendLines(capture)),
              joined(buildLines(false, "auto", "fp16") + choiceLines(false) +
                     QStringList{recreatedLine("fp32")}));
    EXPECT_EQ(vocoderAudio(), kFp32Audio);
}

TEST_F(TessalBackend, AfterReleaseTheVocoderStartsAgainFromTheConfiguredPrecision)
{
    ASSERT_TRUE(sut->ensureVocoderSession(QStringLiteral("fp32")));
    EXPECT_EQ(vocoderAudio(), kFp32Audio);
    sut->releaseSessions();
    LogCapture capture;
    sut->ensureSessions();
    // The fp32 switch lived only in the released holder. The rebuild reads the "auto" preference
    // again.
    EXPECT_EQ(joined(backendLines(capture)), joined(buildLines(false, "auto", "fp16")));
    EXPECT_EQ(vocoderAudio(), kFp16Audio);
}

TEST_F(TessalBackend, AFailedRunKeepsTheSessions)
{
    sut->ensureSessions();
    LogCapture capture;
    // The shape declares three values but only two are given, so the run throws and the sessions
    // stay as they were.
    EXPECT_THROW(sut->runMel2PitchInference(TensorData{{1.0f, 2.0f}, {3}}), MLInferenceException);
    const TensorData out = sut->runMel2PitchInference(TensorData{{1.0f}, {1}});
    EXPECT_EQ(out.data, QList<float>{2.5f});
    // No backend line is logged: neither the failure nor the next run rebuilds anything.
    EXPECT_TRUE(backendLines(capture).isEmpty()) << joined(backendLines(capture));
}

struct OfferedCase
{
    const char *adapter;
    const char *provider;
    int code;
    const char *messagePart;
};

TEST_F(TessalBackend, AFailingProviderAppendFailsTheBuildAndTheNextCallRetries)
{
    // Each case claims the vendor's own provider is offered, so its append is attempted and fails.
    // The code and message part are what the runtime's failure logs.
    const OfferedCase cases[] = {
        {"NVIDIA GeForce RTX 4090", "DmlExecutionProvider", 2, "not supported"},
        {"Intel(R) Arc(TM) A770", "OpenVINOExecutionProvider", 1, "shared library"},
    };
    for (const OfferedCase &c : cases) {
        useAdapters({c.adapter});
        setOfferedExecutionProvidersForTesting(QStringList{QString::fromLatin1(c.provider)});
        for (int attempt = 0; attempt < 2; ++attempt) {
            LogCapture capture;
            try {
                if (attempt == 0) {
                    // The first attempt goes through ensureSessions and the second through a run.
                    // Either way the build starts again, because the failed one left no holder.
                    sut->ensureSessions();
                } else {
                    sut->runDCAEInference(TensorData{{1.0f}, {1}});
                }
                ADD_FAILURE() << c.provider << " build succeeded";
            } catch (const MLOnnxUtils::SessionCreateFailed &e) {
                EXPECT_STREQ(e.what(), "MLException");
            }
            const QStringList lines = backendLines(capture);
            const bool intel = QString::fromLatin1(c.adapter).contains(QLatin1String("Intel"));
            // Provider lines, one choice line, then the failure: the decoder's options build
            // throws before its warning or any later build.
            ASSERT_EQ(lines.size(), providerLines().size() + 2) << joined(lines);
            EXPECT_EQ(lines.mid(0, providerLines().size()), providerLines());
            EXPECT_EQ(lines.at(providerLines().size()), choiceLines(intel).first());
            const QString failure = lines.last();
            EXPECT_TRUE(failure.startsWith(optionsFailedPrefix(c.code))) << failure.toStdString();
            EXPECT_TRUE(failure.contains(QLatin1String(c.messagePart))) << failure.toStdString();
        }
    }
}

TEST_F(TessalBackend, AFailedRecreationKeepsTheOldVocoderServing)
{
    sut->ensureSessions();
    // Claims DirectML is offered, so the recreation's options build throws from the append.
    setOfferedExecutionProvidersForTesting(QStringList{QStringLiteral("DmlExecutionProvider")});
    LogCapture capture;
    EXPECT_FALSE(sut->ensureVocoderSession(QStringLiteral("fp32")));
    const QStringList lines = backendLines(capture);
    ASSERT_EQ(lines.size(), 2) << joined(lines);
    EXPECT_EQ(lines[0], choiceLines(false).first());
    // Only the prefix is compared, because the runtime's message follows it.
    EXPECT_TRUE(lines[1].startsWith(recreateFailedLine("fp32", QString())))
        << lines[1].toStdString();
    EXPECT_EQ(capture.messages().last().type, QtCriticalMsg);
    // The fp16 vocoder from the build still serves.
    EXPECT_EQ(vocoderAudio(), kFp16Audio);

    // The precision stayed "fp16": asking for it needs no reload; asking for fp32 again retries.
    capture.clear();
    // The precision text stayed "fp16", so this request finds it already loaded.
    EXPECT_TRUE(sut->ensureVocoderSession(QStringLiteral("fp16")));
    EXPECT_EQ(backendLines(capture), QStringList{alreadyLoadedLine("fp16")});
    setOfferedExecutionProvidersForTesting(std::nullopt);
    // With the seam cleared, the same request now succeeds.
    EXPECT_TRUE(sut->ensureVocoderSession(QStringLiteral("fp32")));
    EXPECT_EQ(vocoderAudio(), kFp32Audio);
}

TEST(GpuVendor, TheFirstAdapterNamesTheVendor)
{
    struct Case
    {
        std::vector<std::string> adapters;
        const char *vendor;
    };
    // Only the first adapter counts, and "nvidia" is tried before "intel", so a name with both
    // gives "nvidia". An empty first name gives "unknown" whatever follows.
    const Case cases[] = {
        {{"Intel(R) UHD Graphics 770"}, "intel"},
        {{"INTEL corporation"}, "intel"},
        {{"NVIDIA GeForce RTX 3060", "Intel(R) UHD Graphics"}, "nvidia"},
        {{"Intel(R) UHD Graphics", "NVIDIA GeForce RTX 3060"}, "intel"},
        {{"Nvidia card with intel inside"}, "nvidia"},
        {{"AMD Radeon RX 7900"}, "amd"},
        {{"Advanced Micro Devices, Inc. [AMD/ATI] Navi 31"}, "amd"},
        {{}, "unknown"},
        {{"Matrox G200"}, "unknown"},
        {{""}, "unknown"},
        {{"", "Intel(R) UHD Graphics"}, "unknown"},
    };
    for (const Case &c : cases) {
        std::vector<platform::GraphicsAdapter> adapters;
        for (const std::string &name : c.adapters) {
            adapters.push_back({name, 0, false});
        }
        platform::setGraphicsAdaptersForTesting(adapters);
        EXPECT_EQ(gpuVendor(), QString::fromLatin1(c.vendor))
            << (c.adapters.empty() ? std::string("(none)") : c.adapters.front());
    }
    platform::setGraphicsAdaptersForTesting(std::nullopt);
}

TEST(VocoderModelFile, OnlyExactlyFp32SelectsTheSinglePrecisionFile)
{
    // Only an exact match selects fp32; a different case or a trailing space gives the
    // half-precision file.
    const std::pair<const char *, const char *> cases[] = {
        {"fp32", "kestrel_vocoder_fp32.onnx"},  {"fp16", "kestrel_vocoder_fp16.onnx"},
        {"FP32", "kestrel_vocoder_fp16.onnx"},  {"", "kestrel_vocoder_fp16.onnx"},
        {"fp32 ", "kestrel_vocoder_fp16.onnx"},
    };
    for (const auto &[precision, file] : cases) {
        EXPECT_EQ(vocoderModelFile(QString::fromLatin1(precision)), QString::fromLatin1(file))
            << precision;
    }
}

// The process's threads: the entries of /proc/self/task.
int threadCount()
{
    // Counts the directories under /proc/self/task, one per thread, which needs a Linux proc file
    // system.
    return int(QDir(QStringLiteral("/proc/self/task"))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

// The sessions run on the environment's pools: making, running and destroying one (as the idle
// give-back does) starts and ends no thread.
TEST(TessalSessionOptions, SessionsStartNoThreadsOfTheirOwnAndServeARun)
{
    MLOnnxEnvironment::instance()->globalEnv();
    // Counted after the environment exists, so its pools are already included in `before`.
    const int before = threadCount();
    {
        Ort::SessionOptions options = createSessionOptionsForPrecision(false);
        Ort::Session session =
            MLOnnxUtils::createSession(mltest::tinyModel("kestrel_pitch_fp32.onnx"), options);
        // Making the session starts no thread, since per-session threads are disabled in the
        // options.
        EXPECT_EQ(threadCount(), before);
        const auto results =
            runInference(session, {NamedTensorData("mel", TensorData{{1.0f}, {1}})}, false);
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results[0].data, QList<float>{2.5f});
    }
    // Running and destroying the session ends no thread either.
    EXPECT_EQ(threadCount(), before);
}

// ------------------------------------------------------------------ in a process of its own

// Runs the probe program from a temporary folder whose "tessal" folder holds the given files.
class TessalBackendProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Copied into the temporary folder, so the "tessal" folder the probe loads from is the one
        // addModel fills.
        const QString probe =
            QCoreApplication::applicationDirPath() + QStringLiteral("/TessalBackendProbe");
        program = dir.path() + QStringLiteral("/TessalBackendProbe");
        ASSERT_TRUE(QFile::copy(probe, program)) << probe.toStdString();
    }

    void addModel(const QString &source, const char *name)
    {
        // mkpath succeeds when the folder already exists, so each call can add another file.
        QDir(dir.path()).mkpath(QStringLiteral("tessal"));
        ASSERT_TRUE(
            QFile::copy(source, modelsFolder() + QLatin1Char('/') + QString::fromLatin1(name)))
            << source.toStdString();
    }

    void addTinyModels(std::initializer_list<const char *> names)
    {
        for (const char *name : names) {
            addModel(mltest::tinyModel(name), name);
        }
    }

    QString modelsFolder() const { return dir.path() + QStringLiteral("/tessal"); }

    // Runs the steps; fills `results` (step outcomes in order) and `lines` (the backend's lines).
    void run(const QStringList &steps)
    {
        QProcess process;
        process.setProgram(program);
        process.setArguments(steps);
        process.start();
        // Generous: a sanitizer build loads the runtime slowly.
        ASSERT_TRUE(process.waitForFinished(180000));
        ASSERT_EQ(process.exitStatus(), QProcess::NormalExit)
            << process.readAllStandardError().toStdString();
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        for (const QString &text :
             QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            // "RESULT " lines are step outcomes. "LOG <level> <text>" lines put the level and text
            // into `typed` and the text alone into `all`.
            if (text.startsWith(QLatin1String("RESULT "))) {
                results << text.mid(7);
            } else if (text.startsWith(QLatin1String("LOG "))) {
                const QString message = text.section(QLatin1Char(' '), 2);
                all << message;
                typed << text.mid(4);
                if (message.startsWith(QLatin1Char('[') + kTag + QLatin1Char(':'))) {
                    lines << message;
                }
            }
        }
    }

    QTemporaryDir dir;
    QString program;
    QStringList results;
    QStringList lines;
    QStringList all;
    QStringList typed;  // "<level> <text>"
};

TEST_F(TessalBackendProcess, MissingModelsFolderFailsEveryBuildBeforeAnyModelIsRead)
{
    run({"ensureSessions", "runPitch"});
    // Both steps throw. No holder is kept after a failure, so the run tries the build again.
    EXPECT_EQ(results, (QStringList{"ensureSessions throws SessionCreateFailed MLException",
                                    "runPitch throws SessionCreateFailed MLException"}));
    QStringList build = providerLines();
    // All three option builds, each with its choice and warning, come before the folder check
    // fails.
    build << choiceLines(false) << choiceLines(false) << choiceLines(false)
          << line("\"Failed to change directory to tessal\"",
                  kHolder + QStringLiteral("SessionHolder"),
                  QStringLiteral("Failed to change directory to tessal"));
    EXPECT_EQ(joined(lines), joined(build + build));
    for (const QString &text : all) {
        // No model file was read.
        EXPECT_FALSE(text.contains(QLatin1String("Failed to read model"))) << text.toStdString();
    }
}

TEST_F(TessalBackendProcess, MissingSinglePrecisionVocoderKeepsTheHalfPrecisionOneServing)
{
    addTinyModels(
        {"kestrel_decoder_fp16.onnx", "kestrel_pitch_fp32.onnx", "kestrel_vocoder_fp16.onnx"});
    // The fp32 file is missing, so both fp32 requests fail and the build's fp16 vocoder keeps
    // serving. Asking for fp16 then finds it already loaded.
    run({"ensureSessions", "vocoder=fp32", "runVocoder", "vocoder=fp32", "vocoder=fp16"});
    // mel 1, pulse 2, noise 3, in 0 through the half-precision file: 1 + 8 + 192 + 0.5.
    EXPECT_EQ(results, (QStringList{"ensureSessions ok", "vocoder=fp32 false", "runVocoder 201.5",
                                    "vocoder=fp32 false", "vocoder=fp16 true"}));
    const QString path = modelsFolder() + QStringLiteral("/kestrel_vocoder_fp32.onnx");
    const QString readFailure =
        expectedLine(QStringLiteral("MLOnnxUtils"), QStringLiteral("MLOnnxUtils::createSession"),
                     sourceLineOf(CORVANE_ML_UTILS_SOURCE, "\"Failed to read model\""),
                     QStringLiteral("Failed to read model \"%1\"").arg(path));
    const QStringList failure =
        choiceLines(false) + QStringList{recreateFailedLine("fp32", "MLException")};
    EXPECT_EQ(joined(lines), joined(buildLines(false, "auto", "fp16") + failure + failure +
                                    QStringList{alreadyLoadedLine("fp16")}));
    // One read failure is logged per failed recreation.
    EXPECT_EQ(all.count(readFailure), 2);
    EXPECT_EQ(all.filter(QStringLiteral("!!A_ASSERT failed: \"success\"")).size(), 2);
}

TEST_F(TessalBackendProcess, DamagedMelToPitchFileFailsTheBuildWithTheRuntimesException)
{
    addTinyModels(
        {"kestrel_decoder_fp16.onnx", "kestrel_vocoder_fp16.onnx", "kestrel_vocoder_fp32.onnx"});
    addModel(mltest::brokenModel("kestrel_pitch_fp32.onnx"), "kestrel_pitch_fp32.onnx");
    run({"ensureSessions", "ensureSessions"});
    ASSERT_EQ(results.size(), 2);
    for (const QString &result : results) {
        // The estimator's creation is not wrapped, so the runtime's exception reaches the caller
        // unchanged.
        EXPECT_TRUE(result.startsWith(QLatin1String("ensureSessions throws Ort::Exception ")))
            << result.toStdString();
    }
    // Nothing of the first attempt is kept: the second starts again from the provider list.
    QStringList build = providerLines();
    build << choiceLines(false) << choiceLines(false) << choiceLines(false);
    EXPECT_EQ(joined(lines), joined(build + build));
}

TEST_F(TessalBackendProcess, DamagedVocoderAtStartFailsTheBuildWithItsOwnLine)
{
    addTinyModels(
        {"kestrel_decoder_fp16.onnx", "kestrel_pitch_fp32.onnx", "kestrel_vocoder_fp16.onnx"});
    addModel(mltest::brokenModel("kestrel_vocoder_fp32.onnx"), "kestrel_vocoder_fp32.onnx");
    // fp32 is configured, so the damaged fp32 file is read in the constructor's wrapped vocoder
    // creation.
    run({"config=fp32", "ensureSessions"});
    EXPECT_EQ(results.last(),
              QStringLiteral("ensureSessions throws SessionCreateFailed MLException"));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().startsWith(
        line("\"Failed to create vocoder session with precision\"",
             kHolder + QStringLiteral("SessionHolder"),
             QStringLiteral("Failed to create vocoder session with precision \"fp32\" : "))))
        << lines.last().toStdString();
    // The preference line comes right before the failure: the options were built and the decoder
    // and estimator loaded first.
    EXPECT_EQ(lines.at(lines.size() - 2), preferenceLine("fp32"));
}

TEST_F(TessalBackendProcess, AModelWithoutOutputGivesAnEmptyTensorAndItsLine)
{
    addTinyModels({"kestrel_decoder_fp16.onnx", "kestrel_vocoder_fp16.onnx"});
    addModel(mltest::brokenModel("no_outputs.onnx"), "kestrel_pitch_fp32.onnx");
    run({"ensureSessions", "runPitch", "runVocoder"});
    // The estimator returns no output, so "runPitch " carries no values; the vocoder is
    // unaffected.
    EXPECT_EQ(results, (QStringList{"ensureSessions ok", "runPitch ", "runVocoder 201.5"}));
    EXPECT_EQ(lines.last(),
              line("\"Mel2Pitch inference failed: no output\"",
                   QStringLiteral("TessalInferenceOnnxBackend::runMel2PitchInference"),
                   QStringLiteral("Mel2Pitch inference failed: no output")));
    // The line is logged at critical level.
    EXPECT_TRUE(typed.contains(QStringLiteral("critical ") + lines.last()));
}

TEST_F(TessalBackendProcess, ModelsFolderGoneAtRecreationChangesNothing)
{
    addTinyModels({"kestrel_decoder_fp16.onnx", "kestrel_pitch_fp32.onnx",
                   "kestrel_vocoder_fp16.onnx", "kestrel_vocoder_fp32.onnx"});
    // After hideModels the recreation fails at the folder change, returns false, and the fp16
    // vocoder still serves 201.5.
    run({"ensureSessions", "hideModels", "vocoder=fp32", "runVocoder"});
    EXPECT_EQ(results, (QStringList{"ensureSessions ok", "hideModels ok", "vocoder=fp32 false",
                                    "runVocoder 201.5"}));
    EXPECT_EQ(lines.last(),
              line("\"Failed to change directory to tessal for vocoder session recreation\"",
                   kHolder + QStringLiteral("recreateVocoderSession"),
                   QStringLiteral("Failed to change directory to tessal for vocoder "
                                  "session recreation")));
}

TEST_F(TessalBackendProcess, IntelAdapterPutsTheOpenVinoFoldersOnTheSearchPath)
{
    addTinyModels(
        {"kestrel_decoder_fp16.onnx", "kestrel_pitch_fp32.onnx", "kestrel_vocoder_fp16.onnx"});
    ASSERT_TRUE(QDir(modelsFolder()).mkpath(QStringLiteral("openvino_runtime/tbb")));
    // Two adapters are set before the backend exists. gpuVendor reads the first, NVIDIA, for each
    // of the three option builds.
    run({"adapter=NVIDIA GeForce RTX 4090", "adapter=Intel(R) UHD Graphics 770", "dllDirs",
         "runPitch", "dllDirs"});
    const QString openVino =
        QFileInfo(modelsFolder()).canonicalFilePath() + QStringLiteral("/openvino_runtime");
    ASSERT_EQ(results.size(), 5);
    // Nothing before the backend exists; its environment adds both folders.
    EXPECT_EQ(results[2], QStringLiteral("dllDirs "));
    EXPECT_EQ(results[3], QStringLiteral("runPitch 2.5,4.5"));
    EXPECT_EQ(results[4], QStringLiteral("dllDirs %1;%1/tbb").arg(openVino));
    EXPECT_TRUE(all.filter(QStringLiteral("DLL directory")).isEmpty()) << joined(all);
    // The first adapter is NVIDIA: DirectML is chosen for the models all the same.
    EXPECT_EQ(lines.filter(QStringLiteral("Detected non-Intel GPU")).size(), 3);
}

}  // namespace
