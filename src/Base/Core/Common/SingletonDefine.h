#pragma once

#include <any>
#include <atomic>
#include <functional>

#include <QList>
#include <QReadWriteLock>
#include <QtGlobal>

#include "Base/Core/Common/CorvaneLog.h"

// Registry of process-wide singletons. It owns each registered object through a deleter and
// deletes them newest first when the registry itself is destroyed. Two registries exist:
// processInstance() lives until static destruction at exit; appInstance() lives as long as the
// QCoreApplication object and is built again, empty, on first use after it.
//
// Ids are indices, dense and never reused within one registry object. While a registry is
// being destroyed, insert() answers -1 and get() null (each with a log line), so an object
// whose destructor calls back into the registry never blocks.
class SingletonHelper
{
public:
    SingletonHelper() = default;
    ~SingletonHelper();
    SingletonHelper(const SingletonHelper &) = delete;
    SingletonHelper &operator=(const SingletonHelper &) = delete;

    // Null once destroyed at exit.
    static SingletonHelper *processInstance();
    static SingletonHelper *appInstance();

    // Takes ownership of `object`; its id, or -1 once destruction has begun.
    template <typename T>
    qint64 insert(T *object);

    // The object registered under `id` as a T, or null (unknown id, other type, destructing).
    template <typename T>
    T *get(qint64 id);

    // The accessor every registered class's instance() calls: creates the object on first use,
    // registers it in `registry()` and keeps its id in `id`. Null when the registry is gone or
    // refused the object.
    template <typename T>
    static T *instanceOf(qint64 &id, SingletonHelper *(*registry)());

private:
    static void logInsertWhileDestructing();
    static void logGetWhileDestructing();
    static void logBadCast(qint64 id, const char *what);
    static void logUnknownException(qint64 id);

    QList<std::any> instances;
    QList<std::function<void()>> deleters;
    QReadWriteLock lock;
    std::atomic<bool> destructing{false};
};

template <typename T>
qint64 SingletonHelper::insert(T *object)
{
    if (destructing.load()) {
        logInsertWhileDestructing();
        return -1;
    }
    QWriteLocker locker(&lock);
    instances.append(std::any(object));
    deleters.append([object] { delete object; });
    return instances.size() - 1;
}

template <typename T>
T *SingletonHelper::get(qint64 id)
{
    if (destructing.load()) {
        logGetWhileDestructing();
        return nullptr;
    }
    QReadLocker locker(&lock);
    if (id < 0 || id >= instances.size() || !instances.at(id).has_value()) {
        return nullptr;
    }
    try {
        return std::any_cast<T *>(instances.at(id));
    } catch (const std::bad_any_cast &e) {
        logBadCast(id, e.what());
    } catch (...) {
        logUnknownException(id);
    }
    return nullptr;
}

template <typename T>
T *SingletonHelper::instanceOf(qint64 &id, SingletonHelper *(*registry)())
{
    SingletonHelper *helper = registry();
    if (!helper) {
        return nullptr;
    }
    if (id < 0) {
        T *object = new T();
        helper = registry();
        id = helper ? helper->insert(object) : -1;
        if (id < 0) {
            // Registered nowhere: nobody else would ever delete it.
            delete object;
        }
    }
    helper = registry();
    return helper ? helper->template get<T>(id) : nullptr;
}
