#pragma once

#include <memory>

#include <QString>
#include <QTemporaryDir>

#include "HostSession.h"

namespace corvanehost {

// A runner started from a copy of its executable in a temporary folder of its own, where
// "tessal" is a link to a models folder: the runner loads its models from "tessal" beside its
// executable, so this picks the models without touching the build's runner. The session is
// declared after the folder, so it ends (and the runner with it) before the folder goes.
struct RunnerBesideModels
{
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<HostSession> session;
};

// Copies `runnerExecutable` into a fresh temporary folder, links "tessal" there to `modelsDir`,
// launches the copy and initialises it (CONTROL_INIT). On any failure the session is null and
// `error` says which step failed.
RunnerBesideModels launchBesideModels(const QString &runnerExecutable, const QString &modelsDir,
                                      QString *error = nullptr);

}  // namespace corvanehost
