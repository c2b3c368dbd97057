/*
 * These tests cover the log-line helpers. A parameterised table feeds GCC and Clang function texts
 * to qualifiedFunctionName. A probe struct, inside a namespace within the unnamed one, checks the
 * text the macros derive and the whole line they write. Other tests check that the Qt message
 * context stays empty and that the tag comes from the given path.
 */
#include "Base/Core/Common/CorvaneLog.h"

#include <gtest/gtest.h>

#include "LogCapture.h"

using testsupport::expectedLine;
using testsupport::LogCapture;
using testsupport::sourceLineOf;

namespace {

// Each row holds a compiler's function text and the name expected from it.
struct FunctionCase
{
    const char *pretty;
    const char *expected;
};

class QualifiedFunctionName : public ::testing::TestWithParam<FunctionCase>
{
};

TEST_P(QualifiedFunctionName, MatchesTheReferenceCompilersFunctionText)
{
    EXPECT_EQ(CorvaneLog::qualifiedFunctionName(GetParam().pretty), QByteArray(GetParam().expected));
}

// The rows cover return types with templates or a pointer bound to the name, constructors and
// destructors, both spellings of the unnamed namespace, GCC's "[with ...]" suffix, trailing const
// and noexcept, operator names holding brackets or a blank, and the empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, QualifiedFunctionName,
    ::testing::Values(
        FunctionCase{"void corvane::CorvaneService::onPollIPC()", "corvane::CorvaneService::onPollIPC"},
        FunctionCase{"int main(int, char**)", "main"},
        FunctionCase{"corvane::CorvaneService::CorvaneService(const QString&, QObject*)",
                     "corvane::CorvaneService::CorvaneService"},
        FunctionCase{"BreakPadClient::~BreakPadClient()", "BreakPadClient::~BreakPadClient"},
        FunctionCase{"void {anonymous}::setupBreakpad()", "`anonymous-namespace'::setupBreakpad"},
        FunctionCase{"void (anonymous namespace)::setupBreakpad()",
                     "`anonymous-namespace'::setupBreakpad"},
        FunctionCase{"static T* SingletonHelper::get(qint64) [with T = Foo; qint64 = long long int]",
                     "SingletonHelper::get"},
        FunctionCase{"std::pair<int, std::vector<int> > ns::f(std::function<void(int)>) const",
                     "ns::f"},
        FunctionCase{"static QSharedPointer<TensorData> MLOnnxUtils::run(Ort::Session&) noexcept",
                     "MLOnnxUtils::run"},
        FunctionCase{"bool Foo::operator==(const Foo&) const", "Foo::operator=="},
        FunctionCase{"OrtEnv *MLOnnxEnvironment::globalEnv()", "MLOnnxEnvironment::globalEnv"},
        FunctionCase{"const QString &ns::C::name() const", "ns::C::name"},
        FunctionCase{"Foo::operator bool() const", "Foo::operator bool"},
        FunctionCase{"", ""}));

namespace probe {
struct Widget
{
    // The unnamed namespace around probe is why the expected text begins with
    // `anonymous-namespace'.
    static QByteArray functionText() { return cvFunctionText(); }
    void log(const QString &value) const
    {
        // The marker comment must stay on this line. The values exercise each stream form: the
        // QString is quoted with its inner quotes escaped, literals stay bare, and numbers and
        // booleans are written as text.
        cvInfo() << "value:" << value << 42 << true << -7 << "tail";  // probe-log-line
    }
};
}  // namespace probe

TEST(CorvaneLog, DerivesTheFunctionTextOfTheCallingFunction)
{
    EXPECT_EQ(probe::Widget::functionText(),
              QByteArray("`anonymous-namespace'::probe::Widget::functionText"));
}

TEST(CorvaneLog, WritesTheWholeLineInTheDebugStreamForm)
{
    LogCapture capture;
    probe::Widget().log(QStringLiteral("a \"quoted\" text"));

    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].type, QtInfoMsg);
    const int line = sourceLineOf(__FILE__, QStringLiteral("// probe-log-line"));
    EXPECT_EQ(messages[0].text,
              expectedLine(QStringLiteral("CorvaneLog_test"),
                           QStringLiteral("`anonymous-namespace'::probe::Widget::log"), line,
                           QStringLiteral("value: \"a \\\"quoted\\\" text\" 42 true -7 tail")));
}

TEST(CorvaneLog, LeavesTheMessageContextEmpty)
{
    LogCapture capture;
    cvWarning() << "x";
    cvLogAs(critical, "zuv_ort_log") << "y";

    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2);
    for (const auto &m : messages) {
        EXPECT_TRUE(m.file.isEmpty());
        EXPECT_TRUE(m.function.isEmpty());
        // cvLogAs builds its QMessageLogger without a context, unlike the assertion reports, so
        // line stays 0 and the strings stay empty.
        EXPECT_EQ(m.line, 0);
    }
    EXPECT_EQ(messages[0].type, QtWarningMsg);
    EXPECT_EQ(messages[1].type, QtCriticalMsg);
    EXPECT_TRUE(messages[1].text.startsWith(QStringLiteral("[CorvaneLog_test:zuv_ort_log:")));
    EXPECT_TRUE(messages[1].text.endsWith(QStringLiteral("] y")));
}

TEST(CorvaneLog, PrefixUsesTheSourceTagOfTheGivenPath)
{
    // The expected tags show that the directories and the extension are dropped with either kind
    // of separator.
    EXPECT_EQ(CorvaneLog::linePrefix("C:\\src\\Corvane\\CorvaneMain.cpp", "main", 12),
              QByteArray("[CorvaneMain:main:12]"));
    EXPECT_EQ(CorvaneLog::linePrefix("/x/SingletonDefine.h", "SingletonHelper::get", 3),
              QByteArray("[SingletonDefine:SingletonHelper::get:3]"));
}

}  // namespace
