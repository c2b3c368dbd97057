// The real runner against what /dev/shm may hold or lack: another user's objects at its names,
// the leftovers of killed sessions, and too little free space.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Foundation/Platform/ScopedFd.h"
#include "RunnerTestSupport.h"
#include "ShmTestSupport.h"

using runnertest::Host;
using runnertest::joined;
using runnertest::RunnerProcess;
using runnertest::uniqueSessionId;
using testsupport::ForeignShmObject;

namespace {

// What is at `osName` in /dev/shm now (not following a link); nothing when nothing is there.
std::optional<struct stat> statusAt(const std::string &osName)
{
    // lstat, not stat, so a symlink at the name is reported as itself, not its target. The names
    // carry their leading slash, as the concatenation with "/dev/shm" needs.
    struct stat st
    {
    };
    if (::lstat(("/dev/shm" + osName).c_str(), &st) != 0) {
        return std::nullopt;
    }
    return st;
}

std::optional<ino_t> inodeAt(const std::string &osName)
{
    const std::optional<struct stat> status = statusAt(osName);
    // Comparing inodes before and after tells whether the object at a name is the same one or a
    // replacement.
    return status ? std::optional<ino_t>(status->st_ino) : std::nullopt;
}

bool exists(const std::string &osName)
{
    // Any lstat failure counts as absent.
    return inodeAt(osName).has_value();
}

// ---- Another user's objects at the session's names ----------------------------------------

struct SquatCase
{
    const char *name;
    // In the table, index 0 is the control segment, 1 the pool segment, and 2 and 3 the events.
    std::vector<int> objects;  // indexes into corvane::sessionObjectOsNames
    mode_t mode;
    // The runner's failure line: for a segment up to the object's description, which follows
    // on the same line; for an event the whole line, with the description on the line before.
    const char *line;

    // Whether the first squatted object, the one the runner reports, is an event (index 2 or 3).
    bool descriptionOnItsOwnLine() const { return objects.front() >= 2; }
};

class RunnerOnSquattedNames : public ::testing::TestWithParam<SquatCase>
{
};

TEST_P(RunnerOnSquattedNames, RefusesToStartAndLeavesTheObjectsUntouched)
{
    // A non-empty reason from rootOnlyReason skips the test before anything is created.
    if (const std::string reason = testsupport::rootOnlyReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const SquatCase &c = GetParam();
    const QString sessionId = uniqueSessionId();
    const std::vector<std::string> names = corvane::sessionObjectOsNames(sessionId);
    std::vector<std::unique_ptr<ForeignShmObject>> squats;
    for (int object : c.objects) {
        // Every squat exists, with the case's mode, before the runner starts; a squat that could
        // not be made fails the test here.
        squats.push_back(std::make_unique<ForeignShmObject>(names[object], c.mode));
        ASSERT_TRUE(squats.back()->isValid());
    }

    auto runner = runnertest::startRunner({QStringLiteral("-s"), sessionId});
    ASSERT_TRUE(runner);
    // Exit code 1 is the runner refusing to start.
    EXPECT_EQ(runner->waitForExit(), 1);
    const QStringList err = runner->standardErrorLines();
    // The mode is printed in octal after a literal "0": 0644 gives "0644".
    const QString why =
        QStringLiteral(
            "shared-memory object /dev/shm%1 belongs to another user (uid 65534, mode 0%2)")
            .arg(QString::fromStdString(names[c.objects.front()]))
            .arg(c.mode, 0, 8);
    // For events, the line ending with the failure text is found first; the description must be on
    // the line just before it, which is why that line may not be the first.
    if (c.descriptionOnItsOwnLine()) {
        const QString failure = QStringLiteral("] ") + QLatin1String(c.line);
        const auto at = std::find_if(err.begin(), err.end(),
                                     [&](const QString &line) { return line.endsWith(failure); });
        ASSERT_NE(at, err.end()) << joined(err);
        ASSERT_NE(at, err.begin()) << joined(err);
        EXPECT_TRUE((at - 1)->contains(QStringLiteral("] ") + why)) << joined(err);
    } else {
        // QStringList::filter matches substrings, so this requires exactly one line that contains
        // the failure text followed by the description.
        EXPECT_EQ(err.filter(QStringLiteral("] %1 %2").arg(QLatin1String(c.line), why)).size(), 1)
            << why.toStdString() << "\n"
            << joined(err);
    }
    EXPECT_EQ(
        err.filter(
               QStringLiteral("] Failed to create IPC server for session: \"%1\"").arg(sessionId))
            .size(),
        1)
        << joined(err);
    // Checked before last(), which must not be called on an empty list.
    ASSERT_FALSE(err.isEmpty());
    EXPECT_TRUE(err.last().endsWith(QStringLiteral("] Failed to initialize Corvane service")))
        << joined(err);

    for (const auto &squat : squats) {
        EXPECT_TRUE(squat->untouched());
    }
    // Each name that was not squatted must be gone: the runner removed whatever it had created
    // before exiting.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (std::find(c.objects.begin(), c.objects.end(), int(i)) == c.objects.end()) {
            EXPECT_FALSE(exists(names[i])) << names[i];  // what the runner made, it removed
        }
    }
}

// Both event cases squat both events; the last argument names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerOnSquattedNames,
    ::testing::Values(
        SquatCase{"BothEventsOpenToAll", {2, 3}, 0666, "Failed to create IPC events, error: 13"},
        SquatCase{
            "BothEventsReadableByAll", {2, 3}, 0644, "Failed to create IPC events, error: 13"},
        SquatCase{"ControlSegmentOpenToAll", {0}, 0666, "Failed to create shared memory:"},
        SquatCase{"PoolSegmentOwnerOnly", {1}, 0600, "Failed to create shared memory:"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Leftovers of sessions that could not clean up -----------------------------------------

TEST(RunnerStartupSweep, RemovesAKilledSessionsNamesAndKeepsLiveAndOtherUsersOnes)
{
    // A session whose runner was killed (SIGKILL cannot be caught) after its host had gone.
    const QString killedId = uniqueSessionId();
    // The host connects and gets a heartbeat reply so the session surely exists; the braces end
    // the host before the kill, so only the killed runner's leftovers remain.
    auto killed = runnertest::startRunner({QStringLiteral("-s"), killedId});
    ASSERT_TRUE(killed);
    {
        Host host;
        ASSERT_TRUE(host.connect(killedId, *killed));
        ASSERT_TRUE(host.control(1, corvane::CONTROL_HEARTBEAT));
    }
    killed->sendSignal(SIGKILL);
    // 128 + SIGKILL is exitCodeOf's value for death by that signal.
    ASSERT_EQ(killed->waitForExit(), 128 + SIGKILL);

    // A live session, its host attached.
    const QString liveId = uniqueSessionId();
    auto live = runnertest::startRunner({QStringLiteral("-s"), liveId});
    ASSERT_TRUE(live);
    // liveHost stays in scope to the end, so the live session keeps its host attached throughout
    // the sweep.
    Host liveHost;
    ASSERT_TRUE(liveHost.connect(liveId, *live));

    // Another user's object that looks like a session's.
    std::unique_ptr<ForeignShmObject> foreign;
    // Created only when rootOnlyReason is empty; the object sits at the pool-segment name of a
    // fresh, unused session id.
    if (testsupport::rootOnlyReason().empty()) {
        foreign = std::make_unique<ForeignShmObject>(
            corvane::sessionObjectOsNames(uniqueSessionId())[1], 0600);
        ASSERT_TRUE(foreign->isValid());
    }

    // Any runner of this user, with a session of its own, clears the leftovers as it starts.
    const QString nextId = uniqueSessionId();
    // The checks below follow a successful connect, so they run after this runner has started.
    auto next = runnertest::startRunner({QStringLiteral("-s"), nextId});
    ASSERT_TRUE(next);
    Host nextHost;
    ASSERT_TRUE(nextHost.connect(nextId, *next));

    for (const std::string &name : corvane::sessionObjectOsNames(killedId)) {
        EXPECT_FALSE(exists(name)) << name;
    }
    for (const std::string &name : corvane::sessionObjectOsNames(liveId)) {
        EXPECT_TRUE(exists(name)) << name;
    }
    // A heartbeat after the sweep shows the live runner still serves.
    const auto reply = liveHost.control(2, corvane::CONTROL_HEARTBEAT);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success());
    if (foreign) {
        EXPECT_TRUE(foreign->untouched());
    } else {
        // Only this part is reported as skipped; the rest of the test still passes or fails.
        std::cout << "[  SKIPPED ] another user's object: " << testsupport::rootOnlyReason()
                  << "\n";
    }
}

// ---- This user's own objects left at the session's names --------------------------------

struct StaleCase
{
    const char *name;
    mode_t mode;
    bool held;  // by a live process, as a runner holds its objects
};

class RunnerOnItsUsersLeftovers : public ::testing::TestWithParam<StaleCase>
{
};

// Left by a killed runner, or by an older build that made its objects readable by others: the
// runner removes them and starts with objects of its own, unless a live process holds them.
TEST_P(RunnerOnItsUsersLeftovers, RemovesUnheldOnesWhateverTheirModeAndRefusesHeldOnes)
{
    const StaleCase &c = GetParam();
    const QString sessionId = uniqueSessionId();
    const std::vector<std::string> names = corvane::sessionObjectOsNames(sessionId);
    std::vector<platform::ScopedFd> left;
    std::vector<ino_t> inodes;
    for (const std::string &name : names) {
        // O_EXCL makes open fail if the name is already taken. fchmod sets the case's mode
        // exactly, since the mode given to open is reduced by the umask. ftruncate gives each
        // object 8 bytes.
        left.emplace_back(::open(("/dev/shm" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600));
        ASSERT_TRUE(left.back().isValid()) << name;
        ASSERT_EQ(::fchmod(left.back().get(), c.mode), 0);
        ASSERT_EQ(::ftruncate(left.back().get(), 8), 0);
        if (c.held) {
            // A shared flock stands in for a live process holding the object.
            ASSERT_EQ(::flock(left.back().get(), LOCK_SH), 0);
        }
        struct stat st
        {
        };
        ASSERT_EQ(::fstat(left.back().get(), &st), 0);
        inodes.push_back(st.st_ino);
    }
    if (!c.held) {
        // Destroys the ScopedFd objects before the runner starts, so only the held case keeps
        // descriptors open.
        left.clear();
    }

    auto runner = runnertest::startRunner({QStringLiteral("-s"), sessionId});
    ASSERT_TRUE(runner);
    // A held leftover makes the runner exit 1, naming the control segment (names[0]) and its mode.
    // Each object keeps its original inode, and the test unlinks them itself because the runner
    // did not.
    if (c.held) {
        EXPECT_EQ(runner->waitForExit(), 1);
        const QStringList err = runner->standardErrorLines();
        const QString why = QStringLiteral(
                                "] Failed to create shared memory: shared-memory object "
                                "/dev/shm%1 grants access to group or others (mode 0%2); not used")
                                .arg(QString::fromStdString(names[0]))
                                .arg(c.mode, 0, 8);
        EXPECT_EQ(err.filter(why).size(), 1) << why.toStdString() << "\n" << joined(err);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::optional<ino_t> inode = inodeAt(names[i]);
            ASSERT_TRUE(inode.has_value()) << names[i];
            EXPECT_EQ(*inode, inodes[i]) << names[i];
            ::unlink(("/dev/shm" + names[i]).c_str());
        }
        return;
    }
    // Connecting before the runner has replaced them would open the leftovers themselves (an
    // owner-only one is ours to use) and hold them against the runner: wait for new objects.
    const auto replaced = [&] {
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::optional<ino_t> inode = inodeAt(names[i]);
            if (!inode || *inode == inodes[i]) {
                return false;
            }
        }
        return true;
    };
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(runnertest::kPatienceMs);
    // Polls every 5 ms; it stops early when the runner exits, after which connect fails and the
    // runner's stderr is printed.
    while (!replaced() && runner->isRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Host host;
    ASSERT_TRUE(host.connect(sessionId, *runner)) << joined(runner->standardErrorLines());
    const auto reply = host.control(1, corvane::CONTROL_HEARTBEAT);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::optional<struct stat> status = statusAt(names[i]);
        ASSERT_TRUE(status.has_value()) << names[i];
        EXPECT_NE(status->st_ino, inodes[i]) << names[i];
        // The mask 07777 drops the file-type bits, so the new objects must be owner read/write and
        // nothing else.
        EXPECT_EQ(status->st_mode & 07777, 0600u) << names[i];
    }
    const auto shutdown = host.control(2, corvane::CONTROL_SHUTDOWN);
    ASSERT_TRUE(shutdown && shutdown->success());
    EXPECT_EQ(runner->waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RunnerOnItsUsersLeftovers,
                         ::testing::Values(StaleCase{"OwnerOnly", 0600, false},
                                           StaleCase{"ReadableByAll", 0644, false},
                                           StaleCase{"OpenToAll", 0666, false},
                                           StaleCase{"ReadableByAllAndHeld", 0644, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Many runners starting at once ----------------------------------------------------------

// Each start sweeps every session's unheld names: none may take a name another runner has
// just made. Every runner starts, and holds exactly its four objects, each still at its name.
TEST(RunnerBurst, ThirtyTwoRunnersStartedAtOnceAllStartAndKeepTheirNames)
{
    // All 32 runners are started before any host connects, so their starts and sweeps overlap.
    constexpr int kRunners = 32;
    std::vector<QString> ids;
    std::vector<std::unique_ptr<RunnerProcess>> runners;
    for (int i = 0; i < kRunners; ++i) {
        ids.push_back(uniqueSessionId());
        runners.push_back(runnertest::startRunner({QStringLiteral("-s"), ids.back()}));
        ASSERT_TRUE(runners.back());
    }
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 0; i < kRunners; ++i) {
        hosts.push_back(std::make_unique<Host>());
        ASSERT_TRUE(hosts.back()->connect(ids[i], *runners[i])) << i;
    }
    for (int i = 0; i < kRunners; ++i) {
        const auto reply = hosts[i]->control(1, corvane::CONTROL_HEARTBEAT);
        ASSERT_TRUE(reply) << i;
        EXPECT_TRUE(reply->success()) << i;
        // The objects the runner holds in /dev/shm are the very ones at its four names: a name
        // it lost would show another object, or none.
        struct stat shm
        {
        };
        // The st_dev of /dev/shm identifies its filesystem; only descriptors on that filesystem
        // count as held objects.
        ASSERT_EQ(::stat("/dev/shm", &shm), 0);
        std::set<ino_t> held;
        const std::string fds = "/proc/" + std::to_string(runners[i]->pid()) + "/fd";
        DIR *folder = ::opendir(fds.c_str());
        ASSERT_NE(folder, nullptr);
        while (const dirent *entry = ::readdir(folder)) {
            struct stat st
            {
            };
            // /proc/<pid>/fd entries are links that stat follows to the open file. The "." and
            // ".." entries stat as directories, which S_ISREG excludes.
            if (::stat((fds + "/" + entry->d_name).c_str(), &st) == 0 && st.st_dev == shm.st_dev &&
                S_ISREG(st.st_mode)) {
                held.insert(st.st_ino);
            }
        }
        ::closedir(folder);
        std::set<ino_t> atNames;
        for (const std::string &name : corvane::sessionObjectOsNames(ids[i])) {
            if (const std::optional<ino_t> inode = inodeAt(name)) {
                atNames.insert(*inode);
            }
        }
        // Four inodes means all four names are present and distinct; equality with held means the
        // runner's /dev/shm files are exactly those.
        EXPECT_EQ(atNames.size(), 4u) << i;
        EXPECT_EQ(held, atNames) << i;
    }
    for (int i = 0; i < kRunners; ++i) {
        const auto shutdown = hosts[i]->control(2, corvane::CONTROL_SHUTDOWN);
        ASSERT_TRUE(shutdown && shutdown->success()) << i;
    }
    for (int i = 0; i < kRunners; ++i) {
        EXPECT_EQ(runners[i]->waitForExit(), 0) << i;
    }
}

// ---- Session identifiers too long for the OS's names ----------------------------------------

struct IdLengthCase
{
    const char *name;
    int bytes;         // of the identifier as its names encode it
    const char *tail;  // what it ends with
};

class RunnerSessionIdLength : public ::testing::TestWithParam<IdLengthCase>
{
};

TEST_P(RunnerSessionIdLength, StartsUpToTheLimitAndBeyondExitsWithOneLineNamingIt)
{
    const IdLengthCase &c = GetParam();
    // The run of 'x' pads the id to exactly c.bytes: its length is c.bytes minus the encoded size
    // of head + tail. If head + tail encode to 30 bytes and c.bytes is 225, it adds 195; the
    // ASSERT confirms the total whatever the tail costs.
    const QString head = uniqueSessionId() + QLatin1Char('_');
    const QString tail = QString::fromUtf8(c.tail);
    const QString sessionId =
        head +
        QString(qsizetype(c.bytes) - qsizetype(corvane::sessionIdEncodedBytes(head + tail)),
                QLatin1Char('x')) +
        tail;
    ASSERT_EQ(corvane::sessionIdEncodedBytes(sessionId), std::size_t(c.bytes));
    auto runner = runnertest::startRunner({QStringLiteral("-s"), sessionId});
    ASSERT_TRUE(runner);
    // An id up to 225 bytes starts and shuts down cleanly; a longer one must make the runner exit
    // 1.
    if (c.bytes <= 225) {
        Host host;
        ASSERT_TRUE(host.connect(sessionId, *runner));
        const auto shutdown = host.control(1, corvane::CONTROL_SHUTDOWN);
        ASSERT_TRUE(shutdown && shutdown->success());
        EXPECT_EQ(runner->waitForExit(), 0);
        return;
    }
    EXPECT_EQ(runner->waitForExit(), 1);
    const QStringList err = runner->standardErrorLines();
    // Exactly one creation failure is reported, and it is the one naming the id's byte count.
    EXPECT_EQ(err.filter(QRegularExpression(
                             QStringLiteral("\\] Failed to create (shared memory|IPC events)")))
                  .size(),
              1)
        << joined(err);
    EXPECT_EQ(err.filter(QStringLiteral("] Failed to create shared memory: session id too long, "
                                        "at most 225 bytes: %1")
                             .arg(c.bytes))
                  .size(),
              1)
        << joined(err);
    EXPECT_TRUE(runnertest::sessionNamesPresent(sessionId).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, RunnerSessionIdLength,
                         ::testing::Values(IdLengthCase{"Longest", 225, ""},
                                           IdLengthCase{"OneByteMore", 226, ""},
                                           IdLengthCase{"LongestWithPercent", 225, "%"},
                                           IdLengthCase{"PercentCountsThree", 226, "%"},
                                           IdLengthCase{"LongerThanAnyName", 300, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Too little free space in /dev/shm ------------------------------------------------------

// How big the private /dev/shm is: room for the channel (its 64 KiB control block backed in
// full, a few pages of the pool and the events) and some tensors.
constexpr std::size_t kShortShmBytes = 2 * 1024 * 1024;

// The input is located by its offset and size in the pool, with shape [1, elements].
corvane::CorvaneMessage pitchRequest(quint64 requestId, const corvane::TensorAllocation &input,
                                     qint64 elements)
{
    corvane::CorvaneMessage message;
    message.mutable_inference_request()->set_request_id(requestId);
    message.mutable_inference_request()->set_method(corvane::INFERENCE_MEL2PITCH);
    auto *tensor = message.mutable_inference_request()->add_inputs()->mutable_tensor();
    tensor->set_offset(input.offset);
    tensor->set_byte_size(input.size);
    tensor->add_shape(1);
    tensor->add_shape(elements);
    return message;
}

// The tiny pitch model computes 2 * mel + 0.5; true when the reply carries that for `mel`.
void expectPitchServed(Host &host, quint64 requestId)
{
    corvane::CorvaneIPCClient &client = host.client();
    // 16 bytes hold the four floats. By 2 * mel + 0.5 they give 0.5, 2.5, -3.5 and 7.5.
    const QList<float> mel{0.0f, 1.0f, -2.0f, 3.5f};
    const corvane::TensorAllocation at = client.allocateRequestTensor(16);
    ASSERT_TRUE(at.ok);
    client.writeRequestTensor(at, mel.constData(), mel.size());
    const auto reply = host.request(pitchRequest(requestId, at, 4));
    ASSERT_TRUE(reply && reply->has_inference_response());
    const corvane::InferenceResponse &f0 = reply->inference_response();
    ASSERT_TRUE(f0.success()) << f0.error_message();
    QList<float> values(4);
    client.readResponseTensor({f0.output().offset(), f0.output().byte_size(), true}, values.data(),
                              values.size());
    EXPECT_EQ(values, (QList<float>{0.5f, 2.5f, -3.5f, 7.5f}));
}

TEST(RunnerWithShortSharedMemory, AnOutputThatDoesNotFitIsAnsweredAsAnErrorAndTheRunnerServesOn)
{
    // runWithPrivateShm runs the lambda over a private /dev/shm of kShortShmBytes; a non-empty
    // reason means it could not, and the test is skipped. An ASSERT inside the lambda returns only
    // from the lambda.
    const std::string reason = testsupport::runWithPrivateShm(kShortShmBytes, [] {
        const QString sessionId = uniqueSessionId();
        auto runner = runnertest::startRunner({QStringLiteral("-s"), sessionId});
        ASSERT_TRUE(runner);
        Host host;
        ASSERT_TRUE(host.connect(sessionId, *runner));
        const auto init = host.control(1, corvane::CONTROL_INIT);
        ASSERT_TRUE(init && init->success());

        // An input that fits, whose output of the same size then does not.
        const qint64 elements = qint64(testsupport::freeShmBytes() * 2 / 3 / 4);
        corvane::CorvaneIPCClient &client = host.client();
        const corvane::TensorAllocation input = client.allocateRequestTensor(elements * 4);
        ASSERT_TRUE(input.ok);
        const QList<float> mel(elements, 1.0f);
        client.writeRequestTensor(input, mel.constData(), elements);
        const auto reply = host.request(pitchRequest(2, input, elements));
        ASSERT_TRUE(reply && reply->has_inference_response());
        // The refusal keeps the request id, and its log line names the output's byte count,
        // elements * 4.
        EXPECT_EQ(reply->inference_response().request_id(), 2u);
        EXPECT_FALSE(reply->inference_response().success());
        EXPECT_EQ(reply->inference_response().error_message(), "Failed to allocate output tensor");
        QStringList lines;
        for (const runnertest::LogLine &line :
             runnertest::logLines(reply->inference_response().async_messages())) {
            lines.append(line.text);
        }
        EXPECT_EQ(lines
                      .filter(QStringLiteral("] Shared memory is full: cannot reserve %1 bytes "
                                             "for the response tensor: No space left on device")
                                  .arg(elements * 4))
                      .size(),
                  1)
            << joined(lines);

        // After the refusal, the runner is still up and serves a small request.
        EXPECT_TRUE(runner->isRunning());
        expectPitchServed(host, 3);
        const auto shutdown = host.control(4, corvane::CONTROL_SHUTDOWN);
        ASSERT_TRUE(shutdown && shutdown->success());
        EXPECT_EQ(runner->waitForExit(), 0);
    });
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
}

TEST(RunnerWithShortSharedMemory, ARequestTensorThatDoesNotFitIsRefusedToTheHostWhichGoesOn)
{
    const std::string reason = testsupport::runWithPrivateShm(kShortShmBytes, [] {
        const QString sessionId = uniqueSessionId();
        auto runner = runnertest::startRunner({QStringLiteral("-s"), sessionId});
        ASSERT_TRUE(runner);
        Host host;
        ASSERT_TRUE(host.connect(sessionId, *runner));
        corvane::CorvaneIPCClient &client = host.client();

        // 64 KiB more than is free cannot be allocated; the write with the refused allocation must
        // leave the host able to go on.
        const uint64_t tooMuch = testsupport::freeShmBytes() + 65536;
        const corvane::TensorAllocation refused = client.allocateRequestTensor(tooMuch);
        EXPECT_FALSE(refused.ok);
        const QList<float> data(qsizetype(tooMuch / 4), 2.0f);
        client.writeRequestTensor(refused, data.constData(), data.size());  // writes nothing

        const auto init = host.control(1, corvane::CONTROL_INIT);
        ASSERT_TRUE(init && init->success());
        expectPitchServed(host, 2);
        // No shutdown here; the RunnerProcess destructor kills and reaps the runner.
        EXPECT_TRUE(runner->isRunning());
    });
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
}

// ---- A /dev/shm that cannot reserve space -------------------------------------------------

TEST(RunnerOnRamfs, WarnsOnceThatNothingCanBeReservedAndServes)
{
    // runWithRamfsShm works like runWithPrivateShm: a non-empty reason skips the test.
    const std::string reason = testsupport::runWithRamfsShm([] {
        const QString sessionId = uniqueSessionId();
        auto runner = runnertest::startRunner({QStringLiteral("-s"), sessionId});
        ASSERT_TRUE(runner);
        Host host;
        ASSERT_TRUE(host.connect(sessionId, *runner)) << joined(runner->standardErrorLines());
        const auto first = host.request(runnertest::controlMessage(1, corvane::CONTROL_INIT));
        ASSERT_TRUE(first && first->has_control_response());
        EXPECT_TRUE(first->control_response().success());
        QList<runnertest::LogLine> warnings;
        for (const runnertest::LogLine &line :
             runnertest::logLines(first->control_response().async_messages())) {
            // Lines are matched on the substring "reserved"; the INIT reply must carry exactly
            // one, at LOG_WARNING.
            if (line.text.contains(QStringLiteral("reserved"))) {
                warnings.append(line);
            }
        }
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_TRUE(warnings[0].text.endsWith(
            QStringLiteral("] Shared memory cannot be reserved ahead here: Operation not "
                           "supported (pages are backed when first touched)")))
            << warnings[0].text.toStdString();
        EXPECT_EQ(warnings[0].level, corvane::LOG_WARNING);

        expectPitchServed(host, 2);
        expectPitchServed(host, 3);  // no second warning
        const auto shutdown =
            host.request(runnertest::controlMessage(4, corvane::CONTROL_SHUTDOWN));
        ASSERT_TRUE(shutdown && shutdown->has_control_response());
        // The shutdown reply after two more requests carries no such line, so the warning is given
        // once per runner.
        for (const runnertest::LogLine &line :
             runnertest::logLines(shutdown->control_response().async_messages())) {
            EXPECT_FALSE(line.text.contains(QStringLiteral("reserved"))) << line.text.toStdString();
        }
        EXPECT_EQ(runner->waitForExit(), 0);
    });
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
}

}  // namespace
