// The backend's life as the host drives it through the real runner: initialisation that fails
// and is retried, the vocoder precision before and after initialisation, release, shutdown.

#include <QDir>

#include <gtest/gtest.h>

#include "E2ESupport.h"
#include "LogCapture.h"

using corvanehost::HostSession;
using corvanehost::HostTensor;
using corvanehost::Reply;

namespace {

// Drives the real runner, launched over tiny or deliberately broken models, through the backend's
// lifecycle and checks each reply's success flag, error text and log lines. The tiny vocoder's
// known outputs at each precision show which vocoder session served a request. Before
// initialisation, CONTROL_ENSURE_VOCODER is refused, while an inference request initialises the
// backend itself. CONTROL_RELEASE_SESSIONS returns the backend to that uninitialised state. When
// initialisation fails, each later request or CONTROL_INIT retries it from the start, and it
// succeeds once the models are in place.
const QList<HostTensor> kVocoderInputs = {
    {{1, 0}, {2}, "mel"}, {{2, 1}, {2}, "pulse"}, {{3, 2}, {2}, "noise"}, {{0, 3}, {2}, "in"}};
// 1 + 4*2 + 64*3 + 16*0 and 0 + 4*1 + 64*2 + 16*3.
const QList<float> kVocoderFp32 = {201.0f, 180.0f};
// Each fp16 element is 0.5 above its fp32 counterpart, so an exact comparison tells which
// precision's session answered.
const QList<float> kVocoderFp16 = {201.5f, 180.5f};

// An ASSERT failure here leaves only this helper, so the calling test runs on. The error must
// match exactly, so callers that expect success pass an empty string.
void expectControl(const Reply &reply, bool success, const QString &error)
{
    ASSERT_TRUE(reply.delivered) << reply.transportError.toStdString();
    EXPECT_EQ(reply.success, success);
    EXPECT_EQ(reply.error, error);
}

TEST(BackendLifecycle, EnsureVocoderNeedsAnInitialisedBackend)
{
    auto session = e2e::launchTinySession();
    ASSERT_NE(session, nullptr);

    // The empty and unrecognised strings get the same refusal as the real precisions, so the
    // initialisation check comes before the precision is looked at.
    for (const char *precision : {"fp32", "fp16", "", "bogus"}) {
        SCOPED_TRACE(precision);
        const Reply reply = session->control(corvane::CONTROL_ENSURE_VOCODER, precision);
        expectControl(reply, false, "Backend not initialized");
        // It never initialises the backend itself.
        EXPECT_TRUE(e2e::linesContaining(reply, "Initializing ONNX backend").isEmpty());
    }

    expectControl(session->control(corvane::CONTROL_INIT), true, {});
    expectControl(session->control(corvane::CONTROL_ENSURE_VOCODER, "fp16"), true, {});
    Reply audio = session->infer(corvane::INFERENCE_VOCODER, kVocoderInputs);
    ASSERT_TRUE(audio.success) << audio.error.toStdString();
    EXPECT_EQ(audio.output, kVocoderFp16);
    // Switching back to fp32 after fp16 changes the output to the fp32 values, so an ensure call
    // replaces the vocoder session rather than keeping the first one.
    expectControl(session->control(corvane::CONTROL_ENSURE_VOCODER, "fp32"), true, {});
    audio = session->infer(corvane::INFERENCE_VOCODER, kVocoderInputs);
    ASSERT_TRUE(audio.success) << audio.error.toStdString();
    EXPECT_EQ(audio.output, kVocoderFp32);

    // Released, the backend is uninitialised again until the next init or inference.
    expectControl(session->control(corvane::CONTROL_RELEASE_SESSIONS), true, {});
    expectControl(session->control(corvane::CONTROL_ENSURE_VOCODER, "fp32"), false,
                  "Backend not initialized");
    // An inference after release initialises the backend again on its own. The tiny pitch model's
    // expected values fit 2*mel + 0.5, so 1.0 gives 2.5 here and 3.0 gives 6.5 below.
    const Reply again = session->infer(corvane::INFERENCE_MEL2PITCH, {{{1.0f}, {1}, "mel"}});
    ASSERT_TRUE(again.success) << again.error.toStdString();
    EXPECT_EQ(again.output, QList<float>{2.5f});
    EXPECT_EQ(e2e::linesContaining(again, "ONNX backend initialized successfully").size(), 1);
    expectControl(session->control(corvane::CONTROL_ENSURE_VOCODER, "fp32"), true, {});

    int exitCode = -1;
    Reply bye;
    // The third argument receives the runner's reply to the shutdown request, which must report
    // success just as the other control replies do.
    ASSERT_TRUE(session->shutdown(10000, &exitCode, &bye));
    expectControl(bye, true, {});
    EXPECT_EQ(exitCode, 0);
}

// Model folders the backend cannot initialise from.
struct BrokenFolder
{
    const char *name;
    bool tinyModels;                // start from the four tiny models
    const char *replaceWithBroken;  // then this file from the broken set, if any
};

// gtest prints a parameter with this in test output, so a failure shows the case's name rather
// than raw bytes.
void PrintTo(const BrokenFolder &f, std::ostream *os)
{
    *os << f.name;
}

class BackendThatCannotInitialise : public ::testing::TestWithParam<BrokenFolder>
{
};

TEST_P(BackendThatCannotInitialise, RefusesEveryRequestAndRetriesOnTheNextOne)
{
    const BrokenFolder &folder = GetParam();
    e2e::RunnerSandbox sandbox;
    ASSERT_TRUE(sandbox.isValid());
    if (folder.tinyModels) {
        ASSERT_TRUE(sandbox.addTinyModels());
    }
    if (folder.replaceWithBroken) {
        ASSERT_TRUE(sandbox.addModel(e2e::brokenModelsDir(),
                                     QString::fromLatin1(folder.replaceWithBroken)));
    }
    auto session = sandbox.launch();
    ASSERT_NE(session, nullptr);

    // Every inference request, whatever its method, gets the same answer.
    for (int method : {1, 2, 3, 0, 42}) {
        SCOPED_TRACE(method);
        const Reply reply = session->inferRaw(method, {{0, 4, {1}, "x", true}}, {1.0f});
        ASSERT_TRUE(reply.delivered);
        EXPECT_FALSE(reply.success);
        EXPECT_EQ(reply.error, "Backend not initialized");
        // One failure line per request shows that each inference retries initialisation by itself
        // rather than remembering the earlier failure.
        EXPECT_EQ(e2e::linesContaining(reply, "Failed to initialize backend:").size(), 1);
    }
    expectControl(session->control(corvane::CONTROL_ENSURE_VOCODER, "fp32"), false,
                  "Backend not initialized");

    // Each CONTROL_INIT tries again from the start.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Reply init = session->control(corvane::CONTROL_INIT);
        // The reply's error is the bare text, while the log line adds the reason after a colon,
        // and the prefix checked below pins the function that logged it.
        expectControl(init, false, "Failed to initialize backend");
        EXPECT_EQ(e2e::linesContaining(init, "Initializing ONNX backend...").size(), 1);
        const QStringList failed = e2e::linesContaining(init, "Failed to initialize backend:");
        ASSERT_EQ(failed.size(), 1);
        EXPECT_TRUE(failed[0].startsWith(
            "[CorvaneService:corvane::CorvaneService::ensureBackendInitialized:"))
            << failed[0].toStdString();
    }

    // Once the models are in place the next attempt succeeds, in the same process.
    ASSERT_TRUE(sandbox.addTinyModels());
    // The models added while the runner is still running are picked up by this retry without a
    // restart.
    expectControl(session->control(corvane::CONTROL_INIT), true, {});
    const Reply pitch = session->infer(corvane::INFERENCE_MEL2PITCH, {{{3.0f}, {1}, "mel"}});
    ASSERT_TRUE(pitch.success) << pitch.error.toStdString();
    EXPECT_EQ(pitch.output, QList<float>{6.5f});

    int exitCode = -1;
    ASSERT_TRUE(session->shutdown(10000, &exitCode));
    EXPECT_EQ(exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, BackendThatCannotInitialise,
                         ::testing::Values(BrokenFolder{"NoModels", false, nullptr},
                                           BrokenFolder{"DamagedPitchModel", true,
                                                        "kestrel_pitch_fp32.onnx"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BackendLifecycle, InitTwiceInitialisesOnce)
{
    auto session = e2e::launchTinySession();
    ASSERT_NE(session, nullptr);
    const Reply first = session->control(corvane::CONTROL_INIT);
    const Reply second = session->control(corvane::CONTROL_INIT);
    expectControl(first, true, {});
    expectControl(second, true, {});
    EXPECT_EQ(e2e::linesContaining(first, "Initializing ONNX backend...").size(), 1);
    EXPECT_TRUE(e2e::linesContaining(second, "Initializing ONNX backend...").isEmpty());
    // The repeated CONTROL_INIT is still received and answered with success, but it logs no new
    // initialisation.
    EXPECT_EQ(e2e::linesContaining(second, "Received CONTROL_INIT").size(), 1);
}

}  // namespace
