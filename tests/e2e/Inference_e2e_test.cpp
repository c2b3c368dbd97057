// Inference requests through the real runner process and its tiny models, whose results the
// tests predict from their inputs (see the model generator): the decoder returns its input
// rounded to half precision, the pitch estimator 2 * mel + 0.5, the fp32 vocoder
// mel + 4 * pulse + 16 * in + 64 * noise and the fp16 vocoder the same plus 0.5.

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "E2ESupport.h"
#include "LogCapture.h"

using corvanehost::HostSession;
using corvanehost::HostTensor;
using corvanehost::RawInput;
using corvanehost::Reply;

namespace {

constexpr quint64 kRequestArea = 67108864;
constexpr quint64 kResponseArea = 67107840;

QList<float> pitchOf(const QList<float> &mel)
{
    QList<float> out;
    for (float v : mel) {
        out.append(2.0f * v + 0.5f);
    }
    return out;
}

// Request inputs 0 to 3 are mel, pulse, noise, in; the model weighs them by name.
QList<float> vocoderOf(const QList<float> &mel, const QList<float> &pulse,
                       const QList<float> &noise, const QList<float> &in, float bias)
{
    QList<float> out;
    for (qsizetype i = 0; i < mel.size(); ++i) {
        out.append(mel[i] + 4.0f * pulse[i] + 16.0f * in[i] + 64.0f * noise[i] + bias);
    }
    return out;
}

void expectSuccess(const Reply &reply, const QList<qint64> &shape)
{
    ASSERT_TRUE(reply.delivered) << reply.transportError.toStdString();
    ASSERT_TRUE(reply.success) << reply.error.toStdString();
    EXPECT_TRUE(reply.error.isEmpty());
    ASSERT_TRUE(reply.hasOutput);
    // The response area starts afresh for every request and holds one output.
    EXPECT_EQ(reply.outputOffset, 0u);
    EXPECT_EQ(reply.outputShape, shape);
    qint64 elements = 1;
    for (qint64 d : shape) {
        elements *= d;
    }
    EXPECT_EQ(reply.outputByteSize, quint64(elements) * 4);
}

void expectFailure(const Reply &reply, const QString &error)
{
    ASSERT_TRUE(reply.delivered) << reply.transportError.toStdString();
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.error, error);
    EXPECT_FALSE(reply.hasOutput) << "a failed request names no output";
}

// One runner for the suite: the handler keeps no state between requests, and every test checks
// that the runner still answers after what it sent.
class InferenceThroughRunner : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_session = e2e::launchTinySession().release();
        if (s_session) {
            const Reply init = s_session->control(corvane::CONTROL_INIT);
            EXPECT_TRUE(init.success) << init.error.toStdString();
            const Reply fp32 = s_session->control(corvane::CONTROL_ENSURE_VOCODER, "fp32");
            EXPECT_TRUE(fp32.success) << fp32.error.toStdString();
        }
    }
    static void TearDownTestSuite()
    {
        if (s_session) {
            int exitCode = -1;
            EXPECT_TRUE(s_session->shutdown(10000, &exitCode));
            EXPECT_EQ(exitCode, 0);
        }
        delete s_session;
        s_session = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_session, nullptr); }
    void TearDown() override
    {
        // Whatever the test sent, the runner is still there and still answers.
        const Reply heartbeat = s_session->control(corvane::CONTROL_HEARTBEAT);
        EXPECT_TRUE(heartbeat.delivered && heartbeat.success) << "runner stopped answering";
    }
    HostSession &session() { return *s_session; }

    static HostSession *s_session;
};

HostSession *InferenceThroughRunner::s_session = nullptr;

TEST_F(InferenceThroughRunner, DecoderReadsFourKilobytesAsOneThousandTwentyFourFloats)
{
    QList<float> codes;
    for (int i = 0; i < 1024; ++i) {
        codes.append(float(i) * 0.25f - 128.0f);  // exact in half precision
    }
    const Reply reply = session().infer(corvane::INFERENCE_DCAE, {{codes, {1, 1024}, "codes"}});
    expectSuccess(reply, {1, 1024});
    EXPECT_EQ(reply.output, codes);
}

TEST_F(InferenceThroughRunner, DecoderRoundsToHalfPrecision)
{
    const QList<float> codes = {0.1f, 1.0f / 3.0f, 65519.0f, 70000.0f, 1e-8f, -2.5f, 6.1e-5f};
    const Reply reply = session().infer(corvane::INFERENCE_DCAE, {{codes, {7}, "codes"}});
    expectSuccess(reply, {7});
    ASSERT_EQ(reply.output.size(), codes.size());
    for (qsizetype i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(reply.output[i], e2e::roundTripHalf(codes[i])) << "input " << codes[i];
    }
    EXPECT_EQ(reply.output[2], 65504.0f);
    EXPECT_EQ(reply.output[3], std::numeric_limits<float>::infinity());
}

TEST_F(InferenceThroughRunner, PitchEstimatorKeepsTheShape)
{
    const QList<float> mel = {-1.0f, 0.0f, 0.25f, 3.0f, 1000.5f, -7.75f};
    const Reply reply = session().infer(corvane::INFERENCE_MEL2PITCH, {{mel, {2, 3}, "mel"}});
    expectSuccess(reply, {2, 3});
    EXPECT_EQ(reply.output, pitchOf(mel));
}

TEST_F(InferenceThroughRunner, VocoderTakesInputsByPositionAtEitherPrecision)
{
    // Base-4 digits: each output value shows which request input reached which model input.
    const QList<float> mel = {0, 1, 2, 3, 0, 1};
    const QList<float> pulse = {1, 2, 3, 0, 0, 0};
    const QList<float> noise = {2, 3, 0, 1, 3, 3};
    const QList<float> in = {3, 0, 1, 2, 1, 2};
    const QList<HostTensor> inputs = {{mel, {1, 6}, "mel"},
                                      {pulse, {1, 6}, "pulse"},
                                      {noise, {1, 6}, "noise"},
                                      {in, {1, 6}, "in"}};

    const Reply fp32 = session().infer(corvane::INFERENCE_VOCODER, inputs);
    expectSuccess(fp32, {1, 6});
    EXPECT_EQ(fp32.output, vocoderOf(mel, pulse, noise, in, 0.0f));

    ASSERT_TRUE(session().control(corvane::CONTROL_ENSURE_VOCODER, "fp16").success);
    const Reply fp16 = session().infer(corvane::INFERENCE_VOCODER, inputs);
    ASSERT_TRUE(session().control(corvane::CONTROL_ENSURE_VOCODER, "fp32").success);
    expectSuccess(fp16, {1, 6});
    EXPECT_EQ(fp16.output, vocoderOf(mel, pulse, noise, in, 0.5f));
}

TEST_F(InferenceThroughRunner, FifthVocoderInputIsIgnored)
{
    const QList<float> a = {1, 2}, b = {3, 1}, c = {0, 2}, d = {2, 0};
    QList<HostTensor> inputs = {
        {a, {2}, "mel"}, {b, {2}, "pulse"}, {c, {2}, "noise"}, {d, {2}, "in"}};
    const Reply four = session().infer(corvane::INFERENCE_VOCODER, inputs);
    inputs.append({{9, 9, 9}, {3}, "extra"});
    const Reply five = session().infer(corvane::INFERENCE_VOCODER, inputs);
    expectSuccess(four, {2});
    expectSuccess(five, {2});
    EXPECT_EQ(five.output, vocoderOf(a, b, c, d, 0.0f));
    EXPECT_EQ(five.output, four.output);
}

TEST_F(InferenceThroughRunner, VocoderInputOutsideTheAreaRunsAsZeros)
{
    // mel, pulse and in lie in the area; noise's range ends one float past it.
    const QList<float> area = {1, 2, 3, 0, 2, 1};
    const QList<RawInput> inputs = {{0, 8, {2}, "mel", true},
                                    {8, 8, {2}, "pulse", true},
                                    {kRequestArea - 4, 8, {2}, "noise", true},
                                    {16, 8, {2}, "in", true}};
    const Reply reply = session().inferRaw(corvane::INFERENCE_VOCODER, inputs, area);
    expectSuccess(reply, {2});
    EXPECT_EQ(reply.output, vocoderOf({1, 2}, {3, 0}, {0, 0}, {2, 1}, 0.0f));
}

TEST_F(InferenceThroughRunner, InputNamesDoNotMatter)
{
    const QList<float> area = {3, 2, 1, 0};
    QList<RawInput> inputs = {{0, 4, {1}, "mel", true},
                              {4, 4, {1}, "pulse", true},
                              {8, 4, {1}, "noise", true},
                              {12, 4, {1}, "in", true}};
    const Reply named = session().inferRaw(corvane::INFERENCE_VOCODER, inputs, area);
    const QStringList otherNames = {"in", "noise", "pulse", "mel"};
    for (int i = 0; i < 4; ++i) {
        inputs[i].name = otherNames[i];
    }
    const Reply renamed = session().inferRaw(corvane::INFERENCE_VOCODER, inputs, area);
    for (RawInput &input : inputs) {
        input.name.clear();
    }
    const Reply unnamed = session().inferRaw(corvane::INFERENCE_VOCODER, inputs, area);
    expectSuccess(named, {1});
    EXPECT_EQ(named.output, vocoderOf({3}, {2}, {1}, {0}, 0.0f));
    EXPECT_EQ(renamed.output, named.output);
    EXPECT_EQ(unnamed.output, named.output);
}

// How the input reader sizes a tensor from its reference; through the pitch estimator, whose
// result shows every value it was given.
struct ReaderCase
{
    const char *name;
    RawInput input;
    QList<float> expectedInput;  // what the estimator must have seen
    QList<qint64> expectedShape;
};

void PrintTo(const ReaderCase &c, std::ostream *os)
{
    *os << c.name;
}

class InputReader : public InferenceThroughRunner, public ::testing::WithParamInterface<ReaderCase>
{
};

TEST_P(InputReader, ReadsWholeFloatsOfTheRange)
{
    const QList<float> area = {1.5f, 2.5f, 3.5f, 4.5f};
    const ReaderCase &c = GetParam();
    const Reply reply = session().inferRaw(corvane::INFERENCE_MEL2PITCH, {c.input}, area);
    expectSuccess(reply, c.expectedShape);
    EXPECT_EQ(reply.output, pitchOf(c.expectedInput));
}

INSTANTIATE_TEST_SUITE_P(
    Table, InputReader,
    ::testing::Values(
        // Byte size 10: two floats; the two bytes after them are left out.
        ReaderCase{"ByteSizeTen", {0, 10, {2}, "mel", true}, {1.5f, 2.5f}, {2}},
        ReaderCase{"FromAnOffset", {8, 8, {1, 2}, "mel", true}, {3.5f, 4.5f}, {1, 2}},
        ReaderCase{"UnalignedByteSizeAtTheEnd", {4, 15, {3}, "mel", true}, {2.5f, 3.5f, 4.5f}, {3}},
        // Byte size 0 and an empty shape: an empty tensor runs and gives an empty result.
        ReaderCase{"ByteSizeZero", {0, 0, {0}, "mel", true}, {}, {0}},
        ReaderCase{"ZeroElementResult", {0, 0, {3, 0}, "mel", true}, {}, {3, 0}},
        ReaderCase{"LastFloatOfTheArea", {kRequestArea - 4, 4, {1}, "mel", true}, {0.0f}, {1}}),
    [](const auto &info) { return std::string(info.param.name); });

struct RefusalCase
{
    const char *name;
    int method;
    QList<RawInput> inputs;
    const char *error;
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class Refusal : public InferenceThroughRunner, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(Refusal, AnswersWithTheReason)
{
    const RefusalCase &c = GetParam();
    const Reply reply = session().inferRaw(c.method, c.inputs, {1.0f, 2.0f, 3.0f, 4.0f});
    expectFailure(reply, QString::fromLatin1(c.error));
}

const RawInput kOneFloat{0, 4, {1}, "x", true};

INSTANTIATE_TEST_SUITE_P(
    Table, Refusal,
    ::testing::Values(
        RefusalCase{
            "DecoderWithoutInput", corvane::INFERENCE_DCAE, {}, "DCAE requires 1 input tensor"},
        RefusalCase{"PitchWithoutInput",
                    corvane::INFERENCE_MEL2PITCH,
                    {},
                    "Mel2Pitch requires 1 input tensor"},
        RefusalCase{"VocoderWithThreeInputs",
                    corvane::INFERENCE_VOCODER,
                    {kOneFloat, kOneFloat, kOneFloat},
                    "Vocoder requires 4 input tensors"},
        RefusalCase{
            "UnknownMethod", corvane::INFERENCE_UNKNOWN, {kOneFloat}, "Unknown inference method"},
        RefusalCase{"MethodOutsideTheEnumeration", 42, {kOneFloat}, "Unknown inference method"},
        RefusalCase{"NegativeMethod", -3, {kOneFloat}, "Unknown inference method"},
        RefusalCase{"DecoderRangePastTheArea",
                    corvane::INFERENCE_DCAE,
                    {{kRequestArea - 4, 8, {2}, "codes", true}},
                    "Failed to get input tensor pointer"},
        RefusalCase{"PitchRangePastTheArea",
                    corvane::INFERENCE_MEL2PITCH,
                    {{kRequestArea, 4, {1}, "mel", true}},
                    "Failed to get input tensor pointer"},
        RefusalCase{"PitchRangeThatWrapsAround",
                    corvane::INFERENCE_MEL2PITCH,
                    {{std::numeric_limits<quint64>::max() - 3, 8, {2}, "mel", true}},
                    "Failed to get input tensor pointer"},
        // Value counts that do not match the shape are refused by the backend's helpers: the
        // run fails and its exception becomes the reply.
        RefusalCase{"FewerValuesThanTheShape",
                    corvane::INFERENCE_MEL2PITCH,
                    {{0, 8, {4}, "mel", true}},
                    "MLInferenceException"},
        RefusalCase{"MoreValuesThanTheShape",
                    corvane::INFERENCE_DCAE,
                    {{0, 16, {1, 2}, "codes", true}},
                    "MLInferenceException"},
        RefusalCase{"ByteSizeZeroWithAShape",
                    corvane::INFERENCE_MEL2PITCH,
                    {{0, 0, {1, 4}, "mel", true}},
                    "MLInferenceException"},
        // A reference without a tensor is empty: no values for a scalar's one element.
        RefusalCase{"ReferenceWithoutTensor",
                    corvane::INFERENCE_MEL2PITCH,
                    {{0, 0, {}, "mel", false}},
                    "MLInferenceException"},
        RefusalCase{"NegativeDimension",
                    corvane::INFERENCE_MEL2PITCH,
                    {{0, 4, {-1}, "mel", true}},
                    "MLInferenceException"},
        RefusalCase{"DimensionsWhoseProductOverflows",
                    corvane::INFERENCE_VOCODER,
                    {{0, 4, {1LL << 62, 4}, "mel", true}, kOneFloat, kOneFloat, kOneFloat},
                    "MLInferenceException"},
        // A vocoder input outside the area would run as zeros, but sizing zeros from a byte
        // size no request area can hold would only exhaust the runner's memory.
        RefusalCase{"VocoderInputLargerThanAnyArea",
                    corvane::INFERENCE_VOCODER,
                    {kOneFloat, kOneFloat, {0, 1ULL << 40, {1LL << 38}, "noise", true}, kOneFloat},
                    "Input tensor larger than the request area"},
        // The whole request area is 16 Mi floats; as a result that is 1024 bytes more than the
        // response area holds.
        RefusalCase{"ResultLargerThanTheResponseArea",
                    corvane::INFERENCE_MEL2PITCH,
                    {{0, kRequestArea, {qint64(kRequestArea / 4)}, "mel", true}},
                    "Failed to allocate output tensor"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(InferenceThroughRunner, FailedRunIsLoggedAndReportedWithTheExceptionText)
{
    const Reply reply =
        session().inferRaw(corvane::INFERENCE_MEL2PITCH, {{0, 8, {4}, "mel", true}}, {1, 2});
    expectFailure(reply, "MLInferenceException");
    const QStringList lines = e2e::linesContaining(reply, "Inference exception:");
    ASSERT_EQ(lines.size(), 1) << "log lines: " << reply.logs.size();
    EXPECT_TRUE(
        lines[0].startsWith("[CorvaneService:corvane::CorvaneService::handleInferenceRequest:"))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith("] Inference exception: MLInferenceException"))
        << lines[0].toStdString();
    // The backend's own line says what was wrong with the tensor.
    EXPECT_EQ(e2e::linesContaining(reply, "2 values but its shape has 4 elements").size(), 1);
}

TEST_F(InferenceThroughRunner, LargestResultThatFitsIsPlacedWhole)
{
    // 16 Mi - 256 floats: exactly the response area.
    const qint64 count = qint64(kResponseArea / 4);
    const Reply reply =
        session().inferRaw(corvane::INFERENCE_MEL2PITCH,
                           {{0, quint64(count) * 4, {count}, "mel", true}}, {5.0f, -1.0f});
    expectSuccess(reply, {count});
    ASSERT_EQ(reply.output.size(), count);
    EXPECT_EQ(reply.output[0], 10.5f);
    EXPECT_EQ(reply.output[1], -1.5f);
}

}  // namespace
