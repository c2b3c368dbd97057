#pragma once

#include <memory>
#include <optional>

#include <QList>
#include <QString>
#include <QTemporaryDir>

#include "HostSession.h"

namespace e2e {

// bin/ of the build under test: the runner and, in its tessal/ folder, the tiny models.
QString binDir();
QString runnerPath();
QString tinyModelsDir();
// build/<preset>/models/representative/tessal: model files of realistic size and run time.
QString representativeModelsDir();
// build/<preset>/models/broken: damaged and special model files.
QString brokenModelsDir();

// A session with the runner in bin/ (the tiny models). Fails the current test when it cannot
// start.
std::unique_ptr<corvanehost::HostSession> launchTinySession();

// A copy of the runner in a temporary folder beside a tessal/ folder that holds what a test puts
// there, for runs that need other model files than the build's.
class RunnerSandbox
{
public:
    RunnerSandbox();
    bool isValid() const { return m_valid; }
    QString runner() const;
    QString modelsDir() const;
    // Copies `fileName` from `fromDir` into tessal/ (replacing it), under `asName` if given.
    bool addModel(const QString &fromDir, const QString &fileName, const QString &asName = {});
    // Copies the four tiny model files.
    bool addTinyModels();
    // Copies the four representative model files.
    bool addRepresentativeModels();
    // Starts the copy; `timeoutMs`, when given, bounds both its start-up and each request.
    std::unique_ptr<corvanehost::HostSession> launch(std::optional<int> timeoutMs = {});

private:
    // Copies the four model files from `fromDir`.
    bool addModels(const QString &fromDir);

    QTemporaryDir m_dir;
    bool m_valid = false;
};

// A vocoder request of `frames` mel frames (256 samples a frame) for the representative vocoder.
// The mel input lies in the request area; the three sample-rate inputs are references past its
// end, which the runner serves as zeros of their stated size. `surplusSamples` makes those
// inputs longer than the frames' samples: the vocoder then fails only at its last node, where
// the two paths meet.
corvanehost::Reply representativeVocoder(corvanehost::HostSession &session, qint64 frames,
                                         qint64 surplusSamples = 0);

// The log messages of a reply whose text contains `needle`.
QStringList linesContaining(const corvanehost::Reply &reply, const QString &needle);

// float -> IEEE half (round to nearest even) -> float: what the half-precision decoder returns.
float roundTripHalf(float value);

}  // namespace e2e
