/*
 * Tests the registry through its public calls: unknown ids, wrong types, dense ids, newest-first
 * deletion with destructors calling back in, the application registry's reset with
 * QCoreApplication, a first instanceOf() during destruction, and the process registry after exit.
 * LogCapture collects the logged messages, so each test can check their count and type, and their
 * text once body() has stripped the header.
 */
#include "Base/Core/Common/SingletonDefine.h"

#include <cstdlib>
#include <memory>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "LogCapture.h"

using testsupport::LogCapture;

namespace {

const QString kHeader = QStringLiteral("[SingletonDefine:");

const QString kInsertWhileDestructing = QStringLiteral(
    "insert() called when singleton destructing process is running. You can't do this since if "
    "you want, you're losing your mind. insert() will returning -1, and an assert would follow.");
const QString kGetWhileDestructing = QStringLiteral(
    "get() called when singleton destructing process is running. You shouldn't really do this "
    "since it's definitely a bad design. get() will returning null since it's hard(though "
    "possible) to track whether the requested singleton instance is destroyed or not.");

// Strips "[SingletonDefine:<function>:<line>] " and checks tag and function on the way.
QString body(const testsupport::CapturedMessage &m, const QString &function)
{
    const QString head = kHeader + function + QLatin1Char(':');
    EXPECT_TRUE(m.text.startsWith(head)) << m.text.toStdString();
    const qsizetype close = m.text.indexOf(QStringLiteral("] "));
    bool isNumber = false;
    // Only checks that the text between the head and "] " parses as an integer; its value is never
    // compared.
    m.text.mid(head.size(), close - head.size()).toInt(&isNumber);
    EXPECT_TRUE(isNumber) << m.text.toStdString();
    return m.text.mid(close + 2);
}

struct Recorder
{
    QStringList deleted;
};

struct Named
{
    Named(Recorder *r, QString n) : recorder(r), name(std::move(n)) {}
    // Appends its name as it is destroyed, so the recorder's list shows the order of deletion.
    ~Named() { recorder->deleted.append(name); }
    Recorder *recorder;
    QString name;
};

struct Other
{
};

TEST(SingletonHelper, GetOfUnknownIdsIsNullAndSilent)
{
    LogCapture capture;
    SingletonHelper sut;
    // In an empty registry, id 0 is out of range just as -1 is.
    EXPECT_EQ(sut.get<Other>(0), nullptr);
    EXPECT_EQ(sut.get<Other>(-1), nullptr);
    auto *object = new Other;
    ASSERT_EQ(sut.insert(object), 0);
    // After one insert only id 0 exists, so 1 and -1 are out of range, and such misses write no
    // log line.
    EXPECT_EQ(sut.get<Other>(1), nullptr);
    EXPECT_EQ(sut.get<Other>(-1), nullptr);
    EXPECT_TRUE(capture.messages().isEmpty());
}

TEST(SingletonHelper, InsertHandsOutDenseIdsInOrder)
{
    Recorder recorder;
    SingletonHelper sut;
    auto *a = new Named(&recorder, "A");
    auto *b = new Named(&recorder, "B");
    auto *c = new Other;
    // Ids follow insertion order from 0, whatever the type.
    EXPECT_EQ(sut.insert(a), 0);
    EXPECT_EQ(sut.insert(b), 1);
    EXPECT_EQ(sut.insert(c), 2);
    EXPECT_EQ(sut.get<Named>(0), a);
    EXPECT_EQ(sut.get<Named>(1), b);
    // There is no delete here: sut's destructor deletes a, b and c through their deleters.
    EXPECT_EQ(sut.get<Other>(2), c);
}

TEST(SingletonHelper, GetWithAnotherClassIsNullWithCriticalLine)
{
    SingletonHelper sut;
    sut.insert(new Other);
    sut.insert(new Other);
    // Capture starts after the inserts, so only the get() below can log.
    LogCapture capture;
    // Id 1 holds an Other*, so the cast to Recorder* throws bad_any_cast, and get() logs one
    // critical line and returns null.
    EXPECT_EQ(sut.get<Recorder>(1), nullptr);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].type, QtCriticalMsg);
    // The expected text has a space on each side of the id and the colon, one between each
    // streamed item.
    EXPECT_EQ(body(messages[0], QStringLiteral("SingletonHelper::get")),
              QStringLiteral("std::any_cast failed for singleton id 1 : bad any_cast"));
}

// Calls back into the registry that is deleting it.
struct Reentrant
{
    Reentrant(SingletonHelper *r, Recorder *rec, bool useInsert)
        : registry(r), recorder(rec), insert(useInsert)
    {
    }
    ~Reentrant()
    {
        if (insert) {
            auto *late = new Other;
            // sut is destructing, so insert() logs a critical line and returns -1 without storing
            // late, which is why late is deleted right here.
            insertResult = registry->insert(late);
            delete late;
        } else {
            // Id 0 still holds an Other, but get() answers null while destructing, with a warning.
            getResult = registry->get<Other>(0);
        }
        recorder->deleted.append(insert ? "inserter" : "getter");
        *reportedInsert = insertResult;
        *reportedGetWasNull = getResult == nullptr;
    }
    SingletonHelper *registry;
    Recorder *recorder;
    bool insert;
    qint64 insertResult = 99;
    Other *getResult = nullptr;
    qint64 *reportedInsert = nullptr;
    bool *reportedGetWasNull = nullptr;
};

TEST(SingletonHelper, DestructionDeletesNewestFirstAndAnswersCallbacksWithoutBlocking)
{
    Recorder recorder;
    qint64 insertDuringDestruction = 0;
    bool getDuringDestructionWasNull = false;
    LogCapture capture;
    {
        // Ids become Other 0, A 1, getter 2, B 3, inserter 4, C 5, and reset() runs the deleters
        // from 5 down to 0.
        auto sut = std::make_unique<SingletonHelper>();
        sut->insert(new Other);
        auto *getter = new Reentrant(sut.get(), &recorder, false);
        getter->reportedInsert = &insertDuringDestruction;
        getter->reportedGetWasNull = &getDuringDestructionWasNull;
        sut->insert(new Named(&recorder, "A"));
        sut->insert(getter);
        sut->insert(new Named(&recorder, "B"));
        qint64 dummyInsert = 0;
        bool dummyNull = false;
        auto *inserter = new Reentrant(sut.get(), &recorder, true);
        inserter->reportedInsert = &dummyInsert;
        inserter->reportedGetWasNull = &dummyNull;
        sut->insert(inserter);
        sut->insert(new Named(&recorder, "C"));
        // Deletes C, then inserter (a critical line from its insert), then B, then getter (a
        // warning from its get), then A and the Other.
        sut.reset();
        // Checked inside the block because dummyInsert is a local that ends with it.
        EXPECT_EQ(dummyInsert, -1);
    }
    EXPECT_EQ(recorder.deleted, (QStringList{"C", "inserter", "B", "getter", "A"}));
    EXPECT_TRUE(getDuringDestructionWasNull);

    const auto messages = capture.messages();
    // Exactly two lines. The inserter's critical line comes first because the inserter is deleted
    // before the getter.
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].type, QtCriticalMsg);
    EXPECT_EQ(body(messages[0], QStringLiteral("SingletonHelper::insert")),
              kInsertWhileDestructing);
    EXPECT_EQ(messages[1].type, QtWarningMsg);
    EXPECT_EQ(body(messages[1], QStringLiteral("SingletonHelper::get")), kGetWhileDestructing);
}

// A registered class in the application registry, with its own id as every such class has.
struct AppThing
{
    static qint64 id;
    static int alive;
    AppThing() { ++alive; }
    ~AppThing() { --alive; }
    static AppThing *instance()
    {
        // Creates the object on the first call and registers it in the application registry; later
        // calls only look up id.
        return SingletonHelper::instanceOf<AppThing>(id, &SingletonHelper::appInstance);
    }
    // As a fresh process has them: the test may run more than once in one process.
    static void resetStatics()
    {
        id = -1;
        alive = 0;
    }
};
qint64 AppThing::id = -1;
int AppThing::alive = 0;

TEST(SingletonHelper, ApplicationRegistryIsResetWithTheApplicationObject)
{
    int argc = 1;
    char name[] = "Common_test";
    char *argv[] = {name, nullptr};
    AppThing::resetStatics();
    {
        // The application registry used in this block dies with app, which deletes the AppThing.
        QCoreApplication app(argc, argv);
        AppThing *first = AppThing::instance();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(AppThing::instance(), first);
        EXPECT_EQ(AppThing::alive, 1);
        EXPECT_GE(AppThing::id, 0);
    }
    EXPECT_EQ(AppThing::alive, 0);

    LogCapture capture;
    QCoreApplication app(argc, argv);
    // Built anew on its first use after the reset, holding nothing.
    SingletonHelper *fresh = SingletonHelper::appInstance();
    ASSERT_NE(fresh, nullptr);
    // The registry is empty, so id 0 is out of range: null without a log line.
    EXPECT_EQ(fresh->get<AppThing>(0), nullptr);
    // The id survives the reset, so nothing new is created.
    EXPECT_EQ(AppThing::instance(), nullptr);
    EXPECT_EQ(AppThing::alive, 0);
    // Both misses were unknown ids, which get() answers silently.
    EXPECT_TRUE(capture.messages().isEmpty());
}

// A class whose first instance() call happens while its registry is being destroyed.
struct LateThing
{
    static qint64 id;
    static int constructed;
    static int destroyedCount;
    static SingletonHelper *registry;
    static SingletonHelper *currentRegistry() { return registry; }
    LateThing() { ++constructed; }
    ~LateThing() { ++destroyedCount; }
    static LateThing *instance()
    {
        // The registry comes from the static pointer, so the test chooses a dying, live or absent
        // registry.
        return SingletonHelper::instanceOf<LateThing>(id, &LateThing::currentRegistry);
    }
    static void resetStatics();
};
qint64 LateThing::id = -1;
int LateThing::constructed = 0;
int LateThing::destroyedCount = 0;
SingletonHelper *LateThing::registry = nullptr;

struct AsksForLateThing
{
    ~AsksForLateThing()
    {
        // Runs while dying deletes this object. instanceOf builds a LateThing, insert() refuses it
        // with -1, and instanceOf deletes it. get(-1) then returns null with a warning.
        result = LateThing::instance();
        idAfter = LateThing::id;
    }
    static LateThing *result;
    static qint64 idAfter;
};
LateThing *AsksForLateThing::result = nullptr;
qint64 AsksForLateThing::idAfter = 0;

// As a fresh process has them, with the answers set to what the test must see overwritten.
void LateThing::resetStatics()
{
    id = -1;
    constructed = 0;
    destroyedCount = 0;
    registry = nullptr;
    AsksForLateThing::result = reinterpret_cast<LateThing *>(1);
    AsksForLateThing::idAfter = 0;
}

TEST(SingletonHelper, FirstInstanceCallDuringDestructionFailsAndRetriesLater)
{
    LateThing::resetStatics();
    LogCapture capture;
    {
        // Destroying dying at the end of the block runs AsksForLateThing's destructor.
        SingletonHelper dying;
        LateThing::registry = &dying;
        dying.insert(new AsksForLateThing);
    }
    EXPECT_EQ(AsksForLateThing::result, nullptr);
    // id stays -1, so a later instance() tries creating again.
    EXPECT_EQ(AsksForLateThing::idAfter, -1);
    EXPECT_EQ(LateThing::id, -1);
    // The refused object was not leaked.
    EXPECT_EQ(LateThing::constructed, 1);
    EXPECT_EQ(LateThing::destroyedCount, 1);

    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(body(messages[0], QStringLiteral("SingletonHelper::insert")),
              kInsertWhileDestructing);
    EXPECT_EQ(body(messages[1], QStringLiteral("SingletonHelper::get")), kGetWhileDestructing);

    SingletonHelper alive;
    LateThing::registry = &alive;
    // The registry is live and id is -1, so a LateThing is made and gets id 0, the registry's
    // first; alive deletes it when the test ends.
    LateThing *made = LateThing::instance();
    EXPECT_NE(made, nullptr);
    EXPECT_EQ(LateThing::id, 0);
    // With no registry, instanceOf returns null before looking at id.
    LateThing::registry = nullptr;
    EXPECT_EQ(LateThing::instance(), nullptr);
}

bool g_probeDeleted = false;
struct ProcessProbe
{
    ~ProcessProbe() { g_probeDeleted = true; }
};

void checkAfterProcessRegistryDestroyed()
{
    // _exit skips the remaining exit handlers. The status is 0 only when the registry answers null
    // and its destruction deleted the probe.
    _exit(SingletonHelper::processInstance() == nullptr && g_probeDeleted ? 0 : 1);
}

TEST(SingletonHelperDeathTest, ProcessRegistryIsNullAfterStaticDestruction)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passes only with status 0. std::exit(7) on its own would fail the test, so the handler's
    // _exit must set the status.
    EXPECT_EXIT(
        {
            // Registered before the registry is built, so it runs after the registry is gone.
            std::atexit(&checkAfterProcessRegistryDestroyed);
            SingletonHelper::processInstance()->insert(new ProcessProbe);
            std::exit(7);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
