// Starting the real runner from a copy of it beside a chosen models folder (the tiny models).

#include "RunnerBesideModels.h"

#include <cstdlib>
#include <filesystem>

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using corvanehost::launchBesideModels;
using corvanehost::RunnerBesideModels;

namespace {

QString binDir()
{
    // The built programs and the tiny models are found under CORVANE_TEST_BIN_DIR, or under the
    // working folder when it is unset.
    const char *folder = std::getenv("CORVANE_TEST_BIN_DIR");
    return QString::fromLocal8Bit(folder ? folder : ".");
}

TEST(HostSessionBesideModels, RunsACopyOfTheRunnerThatServesTheLinkedModels)
{
    const QString models = binDir() + QStringLiteral("/tessal");
    QString error;
    QString folderPath;
    {
        // The inner scope ends `started` before the last check, so that check can see the
        // temporary folder removed.
        RunnerBesideModels started =
            launchBesideModels(binDir() + QStringLiteral("/Corvane"), models, &error);
        ASSERT_TRUE(started.session) << qPrintable(error);
        ASSERT_TRUE(started.folder);
        folderPath = started.folder->path();

        // The process runs the copy, not the build's runner.
        const QString copy = started.folder->filePath(QStringLiteral("Corvane"));
        std::error_code noError;
        // /proc/<pid>/exe links to the executable the process runs, so it must name the copy in
        // the temporary folder rather than the build's runner.
        EXPECT_EQ(
            std::filesystem::read_symlink(
                QStringLiteral("/proc/%1/exe").arg(started.session->runner().pid()).toStdString(),
                noError),
            std::filesystem::path(copy.toStdString()));
        // The link's target is compared in absolute form, as launchBesideModels made it.
        EXPECT_EQ(QFileInfo(started.folder->filePath(QStringLiteral("tessal"))).symLinkTarget(),
                  QDir(models).absolutePath());

        // Initialised already, and its models are the linked ones: the tiny pitch model gives
        // mel * 2 + 0.5 for any shape.
        const corvanehost::Reply reply = started.session->infer(
            corvane::INFERENCE_MEL2PITCH, {{{1.0f, 3.0f}, {1, 1, 2}, QStringLiteral("mel")}});
        EXPECT_TRUE(reply.success) << qPrintable(reply.error) << qPrintable(reply.transportError);
        EXPECT_EQ(reply.output, QList<float>({2.5f, 6.5f}));
        int exitCode = -1;
        // The runner is ended cleanly while its folder still exists, and its exit code is checked
        // to be 0.
        EXPECT_TRUE(started.session->shutdown(10000, &exitCode));
        EXPECT_EQ(exitCode, 0);
    }
    // The path was saved outside the scope because `started`, and its folder, are gone here.
    EXPECT_FALSE(QFileInfo::exists(folderPath));
}

struct FailureCase
{
    const char *name;
    QString executable;
    const char *errorStart;
};

class HostSessionBesideModelsFailure : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(HostSessionBesideModelsFailure, GivesNoSessionAndSaysWhichStepFailed)
{
    QString error;
    // Each case fails at a different step, and only the opening words of the error are compared,
    // since the rest may carry details.
    const RunnerBesideModels started =
        launchBesideModels(GetParam().executable, binDir() + QStringLiteral("/tessal"), &error);
    EXPECT_FALSE(started.session);
    EXPECT_TRUE(error.startsWith(QLatin1String(GetParam().errorStart))) << qPrintable(error);
}

// The last argument names each generated test after its case's `name`.
INSTANTIATE_TEST_SUITE_P(
    Steps, HostSessionBesideModelsFailure,
    ::testing::Values(FailureCase{"MissingExecutable", QStringLiteral("/nonexistent/Corvane"),
                                  "cannot copy the runner /nonexistent/Corvane"},
                      // Starts, but never opens a channel.
                      FailureCase{"NotARunner", QStringLiteral("/bin/true"),
                                  "the runner ended with exit code"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

}  // namespace
