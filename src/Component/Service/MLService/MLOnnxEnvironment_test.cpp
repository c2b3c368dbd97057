/*
 * Tests ortLoggingCallback's line format and its mapping from severity to Qt level, using
 * LogCapture. Then tests MLOnnxEnvironment: single lazy creation of the environment, telemetry
 * leaving no files, the missing-API seam making each globalEnv call log and throw, destruction
 * with no runtime call, DLL search-path setup per adapter list, and the registry singleton.
 * Expected log text comes from expectedLine, with each source line looked up through sourceLineOf
 * by a needle string. The fixture resets the DLL search path, the adapter override and the API
 * seam, so each test starts from the same process-wide state.
 */
#include "Component/Service/MLService/MLOnnxEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "Component/AppInfo/PlatformInfoHelper_win.h"
#include "Component/Service/MLService/MLException.h"
#include "Component/Service/MLService/MLTestApplication.h"
#include "Foundation/Platform/DllSearchPath.h"
#include "Foundation/Platform/GraphicsAdapters.h"
#include "LogCapture.h"

using testsupport::expectedLine;
using testsupport::LogCapture;
using testsupport::sourceLineOf;

namespace {

// Registered during static initialization; gtest owns the environment object, and the variable
// exists only to run the registration.
[[maybe_unused]] ::testing::Environment *const kApplication =
    ::testing::AddGlobalTestEnvironment(new mltest::ApplicationEnvironment);

const char *const kSource = CORVANE_ML_ENVIRONMENT_SOURCE;

// Expected captured text for a log call in MLOnnxEnvironment: the function name, the source line
// sourceLineOf gives for needle, and the message parts.
QString line(const char *needle, const QString &function, const QString &parts)
{
    return expectedLine(QStringLiteral("MLOnnxEnvironment"), function,
                        sourceLineOf(kSource, needle), parts);
}

struct CallbackCase
{
    int severity;
    QtMsgType type;
    const char *logCall;  // the log call that writes this level
    const char *name;
};

TEST(OrtLoggingCallback, WritesOneQuotedLineAtTheSeveritysLevel)
{
    // Severities 7 and -1 have no entry in severityNames, so the name is empty and the switch's
    // default logs at debug. The prefix then reads "[][".
    const CallbackCase cases[] = {
        {ORT_LOGGING_LEVEL_VERBOSE, QtDebugMsg, "cvLogAs(debug, \"zuv_ort_log\")", "verbose"},
        {ORT_LOGGING_LEVEL_INFO, QtDebugMsg, "cvLogAs(debug, \"zuv_ort_log\")", "info"},
        {ORT_LOGGING_LEVEL_WARNING, QtWarningMsg, "cvLogAs(warning, \"zuv_ort_log\")", "warning"},
        {ORT_LOGGING_LEVEL_ERROR, QtCriticalMsg, "cvLogAs(critical, \"zuv_ort_log\")", "error"},
        // Fatal is reported as critical: a runtime message must never end the process.
        {ORT_LOGGING_LEVEL_FATAL, QtCriticalMsg, "cvLogAs(critical, \"zuv_ort_log\")", "fatal"},
        {7, QtDebugMsg, "cvLogAs(debug, \"zuv_ort_log\")", ""},
        {-1, QtDebugMsg, "cvLogAs(debug, \"zuv_ort_log\")", ""},
    };
    // Group 1 runs through "[severity][", group 2 is the clock time and group 3 is the rest. The
    // time changes on every run, so it is replaced by "T" before comparing.
    const QRegularExpression stamp(QStringLiteral(
        R"(^(\[[^\]]*:zuv_ort_log:\d+\] "\[[a-z]*\]\[)(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})(\].*)$)"));
    for (const CallbackCase &c : cases) {
        LogCapture capture;
        // In the quoted line the inner quotes come back escaped, and the lone "%" stays literal
        // because all the parts go through a single multi-argument arg call.
        ortLoggingCallback(nullptr, static_cast<OrtLoggingLevel>(c.severity), "Graph", "logger-id",
                           "graph.cc:12 Resolve", "said \"hi\" 50%");
        const auto messages = capture.messages();
        ASSERT_EQ(messages.size(), 1) << c.severity;
        EXPECT_EQ(messages[0].type, c.type) << c.severity;
        const auto match = stamp.match(messages[0].text);
        ASSERT_TRUE(match.hasMatch()) << messages[0].text.toStdString();
        const QString withoutTime = match.captured(1) + QStringLiteral("T") + match.captured(3);
        EXPECT_EQ(
            withoutTime,
            line(c.logCall, QStringLiteral("zuv_ort_log"),
                 QStringLiteral(R"("[%1][T][cat: Graph][graph.cc:12 Resolve] said \"hi\" 50%")")
                     .arg(QString::fromLatin1(c.name))))
            << c.severity;
    }
}

TEST(OrtLoggingCallback, NullTextsCountAsEmpty)
{
    LogCapture capture;
    // text() turns each null into an empty string, so the line still forms at warning level and
    // ends with "[cat: ][] " and the closing quote.
    ortLoggingCallback(nullptr, ORT_LOGGING_LEVEL_WARNING, nullptr, nullptr, nullptr, nullptr);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].text.endsWith(QStringLiteral("][cat: ][] \"")))
        << messages[0].text.toStdString();
}

class MLOnnxEnvironmentTest : public ::testing::Test
{
protected:
    void SetUp() override { platform::resetDllSearchPathForTesting(); }
    // TearDown runs even after a failed ASSERT ends the test body, so a seam left set cannot leak
    // into the next test.
    void TearDown() override
    {
        MLOnnxEnvironment::setApiMissingForTesting(false);
        platform::setGraphicsAdaptersForTesting(std::nullopt);
        platform::resetDllSearchPathForTesting();
    }
};

TEST_F(MLOnnxEnvironmentTest, GlobalEnvIsCreatedOnceAndShared)
{
    // A local instance rather than the registry singleton, so this test owns its own m_env.
    MLOnnxEnvironment sut;
    LogCapture capture;
    Ort::Env *first = sut.globalEnv();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sut.globalEnv(), first);
    // The environment works: it can hold a session option set and report the providers.
    EXPECT_FALSE(Ort::GetAvailableProviders().empty());
    // Creating the environment, with the runtime logging at warning level, must not log anything.
    EXPECT_TRUE(capture.messages().isEmpty());
}

// The runtime's own telemetry is off in every program that links it, set before main whatever
// the environment said: creating the environment leaves no device id or database in the home
// folder (private to this test process) and no debug log of this process in the temporary one.
TEST_F(MLOnnxEnvironmentTest, RuntimeTelemetryNeverStarts)
{
    EXPECT_EQ(qgetenv("ORT_DISABLE_TELEMETRY"), QByteArray("1"));
    MLOnnxEnvironment sut;
    ASSERT_NE(sut.globalEnv(), nullptr);
    EXPECT_FALSE(QFileInfo::exists(QDir::homePath() + QStringLiteral("/.cache/Microsoft")));
    EXPECT_FALSE(QFileInfo::exists(
        QDir::tempPath() +
        QStringLiteral("/mat-debug-%1.log").arg(QCoreApplication::applicationPid())));
}

TEST_F(MLOnnxEnvironmentTest, MissingApiFailsEveryCallAndCreatesNothing)
{
    MLOnnxEnvironment sut;
    // The seam is set after construction, showing that the constructor makes no globalEnv call.
    // The two attempts show that a failure caches nothing: each call logs and throws again.
    MLOnnxEnvironment::setApiMissingForTesting(true);
    LogCapture capture;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            sut.globalEnv();
            ADD_FAILURE() << "no exception";
        } catch (const std::exception &e) {
            // The class is checked with dynamic_cast because OnnxEnvInitializationFailed inherits
            // the base's what() text.
            EXPECT_NE(dynamic_cast<const MLOnnxUtils::OnnxEnvInitializationFailed *>(&e), nullptr);
            EXPECT_STREQ(e.what(), "MLException");
        }
    }
    const QString expected =
        line("ONNX Runtime API is not available (null API pointer)",
             QStringLiteral("MLOnnxEnvironment::globalEnv"),
             QStringLiteral("ONNX Runtime API is not available (null API pointer)"));
    // Exactly one critical line per attempt, with identical text.
    EXPECT_EQ(capture.texts(), QStringList({expected, expected}));
    EXPECT_EQ(capture.messages()[0].type, QtCriticalMsg);

    // Once the table is there the environment is created normally.
    MLOnnxEnvironment::setApiMissingForTesting(false);
    // The same object now succeeds, so the earlier failures left m_env empty and this call tries
    // again.
    EXPECT_NE(sut.globalEnv(), nullptr);
}

TEST_F(MLOnnxEnvironmentTest, DestroyingWithoutEnvironmentMakesNoRuntimeCall)
{
    // With the table missing, any runtime call would fail; destruction must not need one.
    MLOnnxEnvironment::setApiMissingForTesting(true);
    // The destructor only resets an m_env that was never created; a runtime call with the table
    // missing would crash the test run.
    EXPECT_NO_FATAL_FAILURE({ MLOnnxEnvironment sut; });
}

struct AdapterCase
{
    const char *label;
    std::vector<platform::GraphicsAdapter> adapters;
    bool searchPathTouched;
};

TEST_F(MLOnnxEnvironmentTest, DllSearchPathIsPreparedOnlyWithAnIntelAdapter)
{
    // "intel second" shows that any listed adapter counts, and "lower case" shows the match
    // ignores case. "software intel only" expects an Intel name whose third field is true not to
    // count.
    const AdapterCase cases[] = {
        {"no adapter", {}, false},
        {"other vendors",
         {{"NVIDIA Corporation AD102", 0, false}, {"AMD Navi 31", 0, false}},
         false},
        {"intel second",
         {{"NVIDIA Corporation AD102", 0, false}, {"Intel Corporation Iris", 0, false}},
         true},
        {"lower case", {{"intel corporation uhd", 0, false}}, true},
        {"software intel only", {{"Intel software", 0, true}}, false},
    };
    const QString openVino = FileManager::applicationDirectory().absolutePath() +
                             QStringLiteral("/tessal/openvino_runtime");
    for (const AdapterCase &c : cases) {
        // SetUp runs once per test, not once per case, so each case resets the search path and
        // sets its adapters itself.
        platform::resetDllSearchPathForTesting();
        platform::setGraphicsAdaptersForTesting(c.adapters);
        LogCapture capture;
        MLOnnxEnvironment sut;
        // 0x1400 is the flag pair setupAdditionalRuntime passes; 0 means setDefaultDllDirectories
        // was never called after the reset.
        EXPECT_EQ(platform::defaultDllDirectoryFlags(), c.searchPathTouched ? 0x1400u : 0u)
            << c.label;
        // The build folder has no OpenVINO runtime, so both folders are refused and logged.
        const QStringList expected =
            c.searchPathTouched
                ? QStringList{line("Failed to add OpenVINO DLL directory:",
                                   QStringLiteral("MLOnnxEnvironment::setupAdditionalRuntime"),
                                   QStringLiteral("Failed to add OpenVINO DLL directory: \"%1\"")
                                       .arg(openVino)),
                              line("Failed to add TBB DLL directory:",
                                   QStringLiteral("MLOnnxEnvironment::setupAdditionalRuntime"),
                                   QStringLiteral("Failed to add TBB DLL directory: \"%1/tbb\"")
                                       .arg(openVino))}
                : QStringList{};
        EXPECT_EQ(capture.texts(), expected) << c.label;
        // Even the Intel cases leave no directory behind, because both additions are refused in
        // the build folder.
        EXPECT_TRUE(platform::dllDirectories().empty()) << c.label;
    }
}

TEST_F(MLOnnxEnvironmentTest, InstanceIsTheRegisteredSingleton)
{
    // Depends on the application environment registered above; otherwise the registry is absent
    // and instance() may return null.
    MLOnnxEnvironment *first = MLOnnxEnvironment::instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(MLOnnxEnvironment::instance(), first);
    EXPECT_STREQ(first->metaObject()->className(), "MLOnnxEnvironment");
    // The constructor passes a null parent to QObject.
    EXPECT_EQ(first->parent(), nullptr);
}

}  // namespace
