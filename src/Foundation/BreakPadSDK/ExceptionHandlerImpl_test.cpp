/*
 * Tests for the handler's lifetime and its callback. They check that odd folders are reported by
 * assertion text yet still install a SIGSEGV action and restore the previous one. They check that
 * a second handler alive at the same time stays inactive, and that the callback returns false when
 * the client is not installed. A death test raises SIGILL in a child process and checks the line
 * that the client's callback prints about the written dump.
 */
#include "Foundation/BreakPadSDK/ExceptionHandlerImpl.h"

#include <unistd.h>

#include <csignal>
#include <memory>

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Foundation/BreakPadSDK/BreakPadClient.h"
#include "LogCapture.h"

using testsupport::LogCapture;

namespace {

// Collects the quoted expression of each failed-assertion log line, in log order. section with '"'
// as separator and field 1 takes the text between the first two quotes, so `!!A_ASSERT failed: "x"
// ...` gives "x".
QStringList assertions(const LogCapture &capture)
{
    QStringList out;
    for (const QString &text : capture.texts()) {
        if (text.startsWith(QStringLiteral("!!A_ASSERT failed: \""))) {
            out.append(text.section(QLatin1Char('"'), 1, 1));
        }
    }
    return out;
}

struct FolderCase
{
    const char *folder;
    QStringList expectedAssertions;
};

class ExceptionHandlerImplFolders : public ::testing::TestWithParam<FolderCase>
{
};

// Compares sa_sigaction before, during and after the handler's scope. A change during the scope
// shows the handler was installed, and equality afterwards shows destruction put the old action
// back.
TEST_P(ExceptionHandlerImplFolders, ReportsAnOddFolderAndStillInstalls)
{
    const FolderCase &c = GetParam();
    struct sigaction before;
    // A null new action makes sigaction only read the current disposition.
    sigaction(SIGSEGV, nullptr, &before);
    LogCapture capture;
    {
        ExceptionHandlerImpl sut(QString::fromUtf8(c.folder));
        EXPECT_TRUE(sut.isActive());
        EXPECT_EQ(sut.dumpFolder(), QString::fromUtf8(c.folder));
        struct sigaction during;
        sigaction(SIGSEGV, nullptr, &during);
        EXPECT_NE(during.sa_sigaction, before.sa_sigaction);
    }
    struct sigaction after;
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
    EXPECT_EQ(assertions(capture), c.expectedAssertions);
}

// The empty folder fails both constructor checks in their order; the relative folder fails only
// the absolute-path check.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExceptionHandlerImplFolders,
    ::testing::Values(FolderCase{"/abs/Crash", {}},
                      FolderCase{"rel/Crash", {"QDir::isAbsolutePath(m_dumpFolder)"}},
                      FolderCase{
                          "", {"!m_dumpFolder.isEmpty()", "QDir::isAbsolutePath(m_dumpFolder)"}}));

// Both objects live to the end of the test, so second is constructed while first still holds the
// handler.
TEST(ExceptionHandlerImpl, SecondHandlerAtTheSameTimeIsReportedAndCatchesNothing)
{
    LogCapture capture;
    ExceptionHandlerImpl first(QStringLiteral("/a"));
    ExceptionHandlerImpl second(QStringLiteral("/b"));
    EXPECT_TRUE(first.isActive());
    EXPECT_FALSE(second.isActive());
    EXPECT_EQ(assertions(capture), QStringList{QStringLiteral("m_exceptionHandler")});
}

TEST(ExceptionHandlerImpl, MinidumpCallbackWithoutAnInstalledClientIsNotHandled)
{
    LogCapture capture;
    // The client exists, so the false result cannot come from the null-client branch; it is
    // handleCrash's answer for an uninstalled client.
    ASSERT_NE(BreakPadClient::instance(), nullptr);
    ASSERT_FALSE(BreakPadClient::instance()->isInstalled());
    EXPECT_FALSE(onMinidumpWritten(L"/d", L"id", nullptr, nullptr, nullptr, true));
    EXPECT_EQ(assertions(capture), QStringList{QStringLiteral("isInstalled()")});
}

TEST(ExceptionHandlerImplDeathTest, RealCrashReachesTheClientCallbackWithTheWrittenDump)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a fresh copy of this binary; it writes into the parent's folder,
    // which the parent removes.
    constexpr const char *kFolderVariable = "CORVANE_EXCEPTION_HANDLER_TEST_DIR";
    std::unique_ptr<QTemporaryDir> dir;
    // The variable tells the parent from the re-executed child. The parent creates the temporary
    // folder and exports its path; the child inherits the path and reuses it, so both agree on the
    // folder named in the expected output.
    if (!qEnvironmentVariableIsSet(kFolderVariable)) {
        dir = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(dir->isValid());
        qputenv(kFolderVariable, dir->path().toUtf8());
    }
    const QString folder = qEnvironmentVariable(kFolderVariable);
    EXPECT_EXIT(
        {
            BreakPadClient::instance()->install(folder, [](bool succeeded, QString file) {
                // The callback prints to stderr with write and leaves through _exit(3), so the
                // child ends with exactly the code and text EXPECT_EXIT matches. Code 4 marks a
                // failed write.
                const QByteArray line = "callback " + QByteArray(succeeded ? "true " : "false ") +
                                        file.toUtf8() +
                                        (QFile::exists(file) ? " exists" : " missing") + "\n";
                if (::write(STDERR_FILENO, line.constData(), static_cast<size_t>(line.size())) <
                    0) {
                    _exit(4);
                }
                _exit(3);
            });
            std::raise(SIGILL);
        },
        ::testing::ExitedWithCode(3),
        QStringLiteral("callback true %1/[0-9a-f-]{36}\\.dmp exists").arg(folder).toStdString());
    // Clearing the variable lets a later run of this test in the same process create a fresh
    // folder.
    qunsetenv(kFolderVariable);
}

}  // namespace
