/*
 * Builds a RunnerBesideModels one step at a time: a temporary folder, an owner-only executable
 * copy of the runner in it, a "tessal" link to the models folder, then a HostSession launched on
 * the copy and sent CONTROL_INIT. Each step returns through `fail` at its first problem. That
 * drops the partly built `started`, so the caller gets either an initialised session or a null one
 * with the reason.
 */
#include "RunnerBesideModels.h"

#include <QDir>
#include <QFile>

namespace corvanehost {

RunnerBesideModels launchBesideModels(const QString &runnerExecutable, const QString &modelsDir,
                                      QString *error)
{
    // On failure the caller gets nothing; what was made here ends with `started`.
    const auto fail = [error](const QString &text) {
        if (error) {
            *error = text;
        }
        return RunnerBesideModels();
    };
    RunnerBesideModels started;
    started.folder = std::make_unique<QTemporaryDir>();
    if (!started.folder->isValid()) {
        return fail(QStringLiteral("cannot make a temporary folder for the runner: %1")
                        .arg(started.folder->errorString()));
    }
    const QString path = started.folder->filePath(QStringLiteral("Corvane"));
    if (!QFile::copy(runnerExecutable, path) ||
        !QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        return fail(QStringLiteral("cannot copy the runner %1").arg(runnerExecutable));
    }
    // The link holds an absolute path, because a relative target would be resolved from inside the
    // temporary folder instead.
    if (!QFile::link(QDir(modelsDir).absolutePath(),
                     started.folder->filePath(QStringLiteral("tessal")))) {
        return fail(QStringLiteral("cannot link the models folder %1").arg(modelsDir));
    }
    HostSession::Options options;
    options.runnerPath = path;
    QString launchError;
    started.session = HostSession::launch(options, &launchError);
    if (!started.session) {
        return fail(launchError);
    }
    const Reply init = started.session->control(corvane::CONTROL_INIT);
    if (!init.success) {
        return fail(QStringLiteral("CONTROL_INIT failed: %1")
                        .arg(init.delivered ? init.error : init.transportError));
    }
    return started;
}

}  // namespace corvanehost
