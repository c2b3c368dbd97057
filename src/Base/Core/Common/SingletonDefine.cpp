/*
 * Builds the two shared registries and the registry destructor. The destructor raises the
 * destructing flag, runs every stored deleter newest first outside the lock, then empties both
 * lists. The log helpers supply the messages insert() and get() write.
 */
#include "Base/Core/Common/SingletonDefine.h"

#include <QtCore/qapplicationstatic.h>

namespace {
// Destroyed during static destruction at exit; the accessor answers null from then on.
Q_GLOBAL_STATIC(SingletonHelper, processRegistry)
Q_APPLICATION_STATIC(SingletonHelper, appRegistry)
}  // namespace

SingletonHelper *SingletonHelper::processInstance()
{
    return processRegistry();
}

SingletonHelper *SingletonHelper::appInstance()
{
    return appRegistry();
}

SingletonHelper::~SingletonHelper()
{
    // Raised before any deleter runs, so a destructor that calls insert() or get() gets -1 or null
    // instead of touching lists about to be cleared.
    destructing.exchange(true);

    QList<std::function<void()>> toRun;
    {
        QWriteLocker locker(&lock);
        toRun = deleters;
    }
    // Without the lock: a destructor may call back into the registry.
    for (qsizetype i = toRun.size() - 1; i >= 0; --i) {
        if (toRun.at(i)) {
            toRun.at(i)();
        }
    }

    // Reached only after every deleter has returned. The std::any entries hold raw pointers, so
    // clearing them deletes no object a second time.
    QWriteLocker locker(&lock);
    instances.clear();
    deleters.clear();
}

void SingletonHelper::logInsertWhileDestructing()
{
    cvLogAs(critical, "SingletonHelper::insert")
        << "insert() called when singleton destructing process is running."
        << "You can't do this since if you want, you're losing your mind."
        << "insert() will returning -1, and an assert would follow.";
}

void SingletonHelper::logGetWhileDestructing()
{
    cvLogAs(warning, "SingletonHelper::get")
        << "get() called when singleton destructing process is running."
        << "You shouldn't really do this since it's definitely a bad design."
        << "get() will returning null since it's hard(though possible) to track"
        << "whether the requested singleton instance is destroyed or not.";
}

void SingletonHelper::logBadCast(qint64 id, const char *what)
{
    cvLogAs(critical, "SingletonHelper::get")
        << "std::any_cast failed for singleton id" << id << ":" << what;
}

void SingletonHelper::logUnknownException(qint64 id)
{
    cvLogAs(critical, "SingletonHelper::get")
        << "Unknown exception occurred during singleton access for id" << id;
}
