// Who may have their object used, and what a full /dev/shm does, for segments and events alike.

#include "Foundation/Platform/ShmLease.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Platform/NamedEvent.h"
#include "Foundation/Platform/ScopedFd.h"
#include "Foundation/Platform/SharedMemorySegment.h"
#include "PlatformTestNames.h"
#include "ShmTestSupport.h"

namespace bip = boost::interprocess;
using platform::NamedEvent;
using platform::SharedMemorySegment;
using platform::ShmLease;
using testsupport::ForeignShmObject;

namespace {

// Uses lstat, so a symbolic link or FIFO at the name counts as present without being followed;
// `posixName` must carry its leading "/", since it is appended to "/dev/shm" as is.
bool exists(const std::string &posixName)
{
    struct stat st
    {
    };
    return ::lstat(("/dev/shm" + posixName).c_str(), &st) == 0;
}

// What each way of reaching an object makes of the one at `name` (without its "/"): the
// failure text, or "" when it was used.
struct Attempt
{
    // Label used in the generated test names, e.g. "OwnerOnly_SegmentCreate".
    const char *name;
    // Takes the name without its "/", and returns "" when the object was used, the failure text
    // when refused, or "kept" when a removal left it.
    std::function<std::string(const std::string &)> run;
};

// Asks for 65536 bytes; the segment is not kept, so only whether creation threw matters, and the
// exception text becomes the failure text.
std::string segmentCreate(const std::string &name)
{
    try {
        SharedMemorySegment::create(name, 65536);
    } catch (const bip::interprocess_exception &e) {
        return e.what();
    }
    return {};
}

std::string segmentOpen(const std::string &name)
{
    try {
        SharedMemorySegment::open(name);
    } catch (const bip::interprocess_exception &e) {
        return e.what();
    }
    return {};
}

// On failure, yields the error number, a space, then the reason text, so a refusal's wording can
// be searched for as with the segment attempts.
std::string eventAttempt(const std::string &name, bool create)
{
    int error = 0;
    std::string reason;
    // The event's OS name is "/" + name when `name` holds no "\" or "%".
    auto event = create ? NamedEvent::create(name, &error, &reason)
                        : NamedEvent::open(name, &error, &reason);
    if (event) {
        return {};
    }
    return std::to_string(error) + " " + reason;
}

// Removal gives no reason, only a yes or no; "kept" marks the no, so callers skip the text check
// for it.
std::string removal(const std::string &name)
{
    return SharedMemorySegment::removeIfUnused(name) ? std::string() : "kept";
}

// Drops the last two characters, the "_x" every name in these tests ends with, so the prefix is
// "/" plus the bare unique name. A sweep that removed nothing yields "kept".
std::string sweep(const std::string &name)
{
    return ShmLease::removeUnusedNames({"/" + name.substr(0, name.size() - 2)}) == 0
               ? "kept"
               : std::string();
}

// The six ways of reaching an object; each suite below crosses its cases with all of them.
const Attempt kAttempts[] = {
    {"SegmentCreate", segmentCreate},
    {"SegmentOpen", segmentOpen},
    {"EventCreate", [](const std::string &name) { return eventAttempt(name, true); }},
    {"EventOpen", [](const std::string &name) { return eventAttempt(name, false); }},
    {"RemoveIfUnused", removal},
    {"Sweep", sweep},
};

// `mode` is the permission the other user's object carries; ownership is refused at any mode, even
// 0600.
struct ForeignCase
{
    const char *name;
    mode_t mode;
};

class AnotherUsersObject : public ::testing::TestWithParam<std::tuple<ForeignCase, Attempt>>
{
};

// Needs root to make an object owned by another user, so it is skipped otherwise.
TEST_P(AnotherUsersObject, IsRefusedWithItsOwnerNamedAndLeftUntouched)
{
    if (const std::string reason = testsupport::rootOnlyReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const auto &[owner, attempt] = GetParam();
    // The "_x" suffix is what `sweep` strips to build its prefix.
    const std::string name = platformtest::uniqueName("squat") + "_x";
    const ForeignShmObject squat("/" + name, owner.mode);
    ASSERT_TRUE(squat.isValid());

    // The ownership check comes before the mode check, so even the 0600 case reports "belongs to
    // another user" rather than "grants access".
    const std::string failure = attempt.run(name);
    EXPECT_NE(failure, "");
    // Removal and sweep answer only "kept", so the owner text is checked for the four other
    // attempts.
    if (failure != "kept") {
        EXPECT_NE(failure.find("belongs to another user (uid 65534"), std::string::npos) << failure;
    }
    EXPECT_TRUE(squat.untouched());
}

// Three modes times six attempts make 18 cases.
INSTANTIATE_TEST_SUITE_P(Table, AnotherUsersObject,
                         ::testing::Combine(::testing::Values(ForeignCase{"OpenToAll", 0666},
                                                              ForeignCase{"ReadableByAll", 0644},
                                                              ForeignCase{"OwnerOnly", 0600}),
                                            ::testing::ValuesIn(kAttempts)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Objects of our own user that are not shared-memory objects at all.
struct OddObjectCase
{
    // Label used in the generated test names.
    const char *name;
    // Puts the odd object at `path`, given with its "/dev/shm/" folder.
    std::function<void(const std::string &path)> make;
    const char *expected;  // in the failure text
};

// Where a link at `path` points: a file of ours whose name no sweep of the test looks at.
std::string linkTarget(const std::string &path)
{
    // Keeps what follows the last "/", e.g. "/dev/shm/odd_42_x" gives the fixed prefix plus
    // "odd_42_x", so the target never starts with the test's unique name.
    return "/dev/shm/corvane_test_linktarget_" + path.substr(path.rfind('/') + 1);
}

class OddObjectAtTheName : public ::testing::TestWithParam<std::tuple<OddObjectCase, Attempt>>
{
protected:
    // Unlinking the path removes a symbolic link itself, not its target, so the target is unlinked
    // on its own.
    void TearDown() override
    {
        ::unlink(path.c_str());
        ::unlink(target.c_str());
    }
    std::string name = platformtest::uniqueName("odd") + "_x";
    std::string path = "/dev/shm/" + name;
    std::string target = linkTarget(path);
};

TEST_P(OddObjectAtTheName, IsRefusedWithoutBlockingAndLeftInPlace)
{
    // Runs as any user: the odd objects are our own.
    const auto &[odd, attempt] = GetParam();
    odd.make(path);
    struct stat before
    {
    };
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    // A FIFO at the name would block a plain open; the attempt must come back with a refusal
    // instead.
    const std::string failure = attempt.run(name);
    EXPECT_NE(failure, "");
    if (failure != "kept") {
        EXPECT_NE(failure.find(odd.expected), std::string::npos) << failure;
    }
    struct stat after
    {
    };
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    // Inode, mode and size together show the object was neither replaced, re-permissioned nor
    // truncated.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
}

// Two odd objects times six attempts make 12 cases.
INSTANTIATE_TEST_SUITE_P(
    Table, OddObjectAtTheName,
    ::testing::Combine(
        ::testing::Values(OddObjectCase{"SymbolicLink",
                                        [](const std::string &path) {
                                            // The target is created first so that the link points
                                            // at an existing regular file, which makes the link
                                            // itself the only odd thing at the name.
                                            const int fd = ::open(linkTarget(path).c_str(),
                                                                  O_CREAT | O_EXCL | O_RDWR, 0600);
                                            ::close(fd);
                                            ::symlink(linkTarget(path).c_str(), path.c_str());
                                        },
                                        "is not a regular shared-memory object"},
                          OddObjectCase{
                              "Fifo", [](const std::string &path) { ::mkfifo(path.c_str(), 0600); },
                              "is not a regular shared-memory object"}),
        ::testing::ValuesIn(kAttempts)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// An object of our own user at a name, as a killed session or an older build that made its
// objects readable by others leaves it: used only when owner-only, yet removed, whatever its
// mode, as soon as nobody holds it.
class OurOwnObject : public ::testing::TestWithParam<mode_t>
{
protected:
    // Runs even when an attempt already removed the object; unlink then just fails.
    void TearDown() override { ::unlink(path.c_str()); }

    // Created 0600 and then set by fchmod, so the umask cannot narrow the tested mode. O_EXCL
    // fails if an earlier round left the object.
    void make() const
    {
        const platform::ScopedFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600));
        ASSERT_TRUE(fd.isValid()) << std::strerror(errno);
        ASSERT_EQ(::fchmod(fd.get(), GetParam()), 0);
        ASSERT_EQ(::ftruncate(fd.get(), 8), 0);
    }
    // Yields 0 when nothing is at the name, which no live object's inode equals.
    ino_t inode() const
    {
        struct stat st
        {
        };
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    std::string name = platformtest::uniqueName("stale") + "_x";
    std::string path = "/dev/shm/" + name;
};

// Each round makes a fresh object, so the second round only starts cleanly if the first removed
// it.
TEST_P(OurOwnObject, IsKeptWhileHeldAndRemovedOnceNobodyHoldsIt)
{
    for (const Attempt &attempt : {Attempt{"RemoveIfUnused", removal}, Attempt{"Sweep", sweep}}) {
        SCOPED_TRACE(attempt.name);
        make();
        {
            // Held as a live process holds its objects: a shared lock on its own descriptor.
            const platform::ScopedFd holder(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            // A removal takes an exclusive lock without waiting, which this shared lock refuses,
            // so the object must be kept while it is held.
            ASSERT_EQ(::flock(holder.get(), LOCK_SH), 0);
            EXPECT_EQ(attempt.run(name), "kept");
            EXPECT_TRUE(exists("/" + name));
        }
        // The holder's descriptor was closed at the end of the block above, releasing its lock.
        EXPECT_EQ(attempt.run(name), "");
        EXPECT_FALSE(exists("/" + name));
    }
}

TEST_P(OurOwnObject, IsReplacedByANewOwnerOnlyEventAndUsedOnlyWhenOwnerOnly)
{
    make();
    const ino_t stale = inode();
    // At 0644 or 0666 the object is ours, so the refusal is for its mode, not its owner; at 0600
    // opening it would be allowed, so that case is not tried.
    if (GetParam() != 0600) {
        const std::string refusal = eventAttempt(name, false);
        EXPECT_NE(refusal.find("grants access to group or others"), std::string::npos) << refusal;
        EXPECT_EQ(inode(), stale);
    }
    int error = 0;
    // Creating must not reuse the stale object: the inode at the name changes and the new one is
    // owner-only whatever the old mode was.
    const auto event = NamedEvent::create(name, &error);
    ASSERT_NE(event, nullptr) << error;
    EXPECT_NE(inode(), stale);
    struct stat st
    {
    };
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Names the cases "Mode0600", "Mode0644" and "Mode0666".
INSTANTIATE_TEST_SUITE_P(Modes, OurOwnObject, ::testing::Values(0600, 0644, 0666),
                         [](const auto &info) {
                             char text[8];
                             std::snprintf(text, sizeof text, "%04o", info.param);
                             return std::string("Mode") + text;
                         });

// Leftovers: what a sweep removes and what it must leave.
TEST(ShmLeaseSweep, RemovesOnlyUnheldNamesOfOursThatCarryThePrefix)
{
    const std::string prefix = platformtest::uniqueName("sweep");
    const std::string held = prefix + "_held";
    const std::string leftover = prefix + "_leftover";
    const std::string otherPrefix = platformtest::uniqueName("other");

    // Held by this process, so its lock stays on while the sweep runs.
    auto holder = SharedMemorySegment::create(held, 65536);
    // A holder killed without a chance to let go.
    const pid_t child = ::fork();
    if (child == 0) {
        auto segment = SharedMemorySegment::create(leftover, 65536);
        auto other = SharedMemorySegment::create(otherPrefix, 65536);
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(exists("/" + leftover));

    std::unique_ptr<ForeignShmObject> foreign;
    // The other user's object can only be made as root.
    if (testsupport::rootOnlyReason().empty()) {
        foreign = std::make_unique<ForeignShmObject>("/" + prefix + "_foreign", 0600);
        ASSERT_TRUE(foreign->isValid());
    }

    // Exactly one removal: the held name is locked, the foreign one is refused, and the other name
    // lacks the prefix.
    EXPECT_EQ(ShmLease::removeUnusedNames({"/" + prefix}), 1);
    EXPECT_FALSE(exists("/" + leftover));
    EXPECT_TRUE(exists("/" + held));
    EXPECT_TRUE(exists("/" + otherPrefix));  // not a name the sweep was asked about
    if (foreign) {
        EXPECT_TRUE(foreign->untouched());
    }
    // Cleans up the leftover that no sweep here was asked to remove.
    EXPECT_TRUE(SharedMemorySegment::removeIfUnused(otherPrefix));
}

// Processes creating names while others sweep, as runners starting at once do: a name is
// never visible before its creator's mark is on it, so no sweep can take a newborn name.
TEST(ShmLeaseSweep, NeverRemovesANameBeingCreated)
{
    // Four creators of 200 names each give 800 names in all.
    constexpr int kCreators = 4;
    constexpr int kNamesEach = 200;
    const std::string prefix = platformtest::uniqueName("burst");
    // `ready` carries one verdict byte per creator; closing the write end of `release` lets every
    // child's blocking read return at once.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> creators;
    for (int c = 0; c < kCreators; ++c) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // The leases are kept so each name stays held, and so sweepable only by mistake, until
            // the parent is done.
            std::vector<ShmLease> held;
            int failed = 0;
            for (int i = 0; i < kNamesEach; ++i) {
                platform::ShmFailure failure;
                const std::string name =
                    "/" + prefix + "_" + std::to_string(c) + "_" + std::to_string(i);
                // Create mode fails when the name already exists, so every name is new.
                held.push_back(ShmLease::acquire(name, ShmLease::Mode::Create, &failure));
                struct stat atName
                {
                };
                struct stat own
                {
                };
                // Counts a lease that failed, a name that vanished, or a name showing another
                // object than the lease's own descriptor.
                failed += !held.back().isValid() ||
                          ::lstat(("/dev/shm" + name).c_str(), &atName) != 0 ||
                          ::fstat(held.back().fd(), &own) != 0 || atName.st_ino != own.st_ino;
            }
            const char verdict = failed == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &verdict, 1);
            char ignored;
            (void)!::read(release[0], &ignored, 1);  // holds its names until the parent is done
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        creators.push_back(child);
    }
    ::close(ready[1]);
    ::close(release[0]);

    std::atomic<bool> stop{false};
    std::atomic<int> swept{0};
    std::vector<std::thread> sweepers;
    // Two threads sweep the same prefix over and over while the creators run.
    for (int s = 0; s < 2; ++s) {
        sweepers.emplace_back([&] {
            while (!stop.load()) {
                swept += ShmLease::removeUnusedNames({"/" + prefix});
            }
        });
    }
    std::string verdicts;
    char verdict;
    // Stops after one byte from each creator, or early if every child closed its end.
    while (verdicts.size() < std::size_t(kCreators) && ::read(ready[0], &verdict, 1) == 1) {
        verdicts += verdict;
    }
    stop = true;
    for (std::thread &sweeper : sweepers) {
        sweeper.join();
    }
    // No sweep may have removed any name, whether mid-creation or held.
    EXPECT_EQ(swept.load(), 0);
    EXPECT_EQ(verdicts, std::string(kCreators, 'y'));

    ::close(release[1]);
    // Waiting for each child makes sure every holder has gone before the final sweep.
    for (pid_t child : creators) {
        ::waitpid(child, nullptr, 0);
    }
    ::close(ready[0]);
    // Their holders gone, the names are leftovers like any other.
    EXPECT_EQ(ShmLease::removeUnusedNames({"/" + prefix}), kCreators * kNamesEach);
}

TEST(ShmLeaseSweep, APrefixOfOnlyTheSlashMatchesNothing)
{
    const std::string name = platformtest::uniqueName("bare");
    const pid_t child = ::fork();
    if (child == 0) {
        auto segment = SharedMemorySegment::create(name, 65536);
        ::raise(SIGKILL);
    }
    ::waitpid(child, nullptr, 0);
    // Prefixes must be longer than one character, so "/" and "" match nothing even though every
    // name starts with "/".
    EXPECT_EQ(ShmLease::removeUnusedNames({"/", ""}), 0);
    EXPECT_TRUE(exists("/" + name));
    // Removes the leftover the sweep was not allowed to reach.
    EXPECT_TRUE(SharedMemorySegment::removeIfUnused(name));
}

// A /dev/shm that cannot back what is asked of it: a failure to reserve, never a bus error.

// As large as the tensor pool is in its segment, and, like it, built without writing a byte.
struct PoolSizedBytes
{
    // 134217728 minus 1024 bytes, so the array fits in a 128 MiB segment beside the bookkeeping
    // records.
    unsigned char bytes[134216704];
    // An empty constructor leaves the array uninitialized, so constructing it writes no byte and
    // backs no page.
    PoolSizedBytes() {}
};

TEST(ShmCapacity, ASparseSegmentBacksOnlyItsBookkeepingPages)
{
    const std::string name = platformtest::uniqueName("sparse");
    {
        auto sut =
            SharedMemorySegment::create(name, 134217728, SharedMemorySegment::Backing::Sparse);
        // Boost's records lie before and after it.
        unsigned char *bytes = sut->memory().construct<PoolSizedBytes>("Bytes")()->bytes;
        struct stat st
        {
        };
        ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
        // st_blocks counts 512-byte units; with 4096-byte pages, two pages are 16 blocks.
        EXPECT_EQ(st.st_blocks * 512, 2 * ::sysconf(_SC_PAGESIZE));

        int error = 0;
        // Ten bytes inside the array back one more page, giving three in all.
        EXPECT_TRUE(sut->reserve(bytes + 1000000, 10, &error)) << error;
        ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_blocks * 512, 3 * ::sysconf(_SC_PAGESIZE));
        // Starts at the array's end.
        EXPECT_FALSE(sut->reserve(bytes + 134216704, 2000, &error));  // leaves the mapping
        EXPECT_EQ(error, EINVAL);
    }
    // The segment was released at the end of the block above, and its name is gone with it.
    EXPECT_FALSE(exists("/" + name));
}

TEST(ShmCapacity, AFullShmFailsReservationsAndCreationsCleanly)
{
    // Runs the body against a 256 KiB /dev/shm of its own; a non-empty reason means that could not
    // be set up, and the test is skipped.
    const std::string reason = testsupport::runWithPrivateShm(256 * 1024, [] {
        const std::string sparse = platformtest::uniqueName("sparse");
        const std::string whole = platformtest::uniqueName("whole");
        auto sut =
            SharedMemorySegment::create(sparse, 134217728, SharedMemorySegment::Backing::Sparse);
        unsigned char *bytes = sut->memory().construct<PoolSizedBytes>("Bytes")()->bytes;

        int error = 0;
        // 1 MiB is more than the whole 256 KiB, so the reservation fails with a shortage error
        // rather than falling back to a plain resize.
        EXPECT_FALSE(sut->reserve(bytes, 1 << 20, &error));
        EXPECT_EQ(error, ENOSPC);
        // A failed reservation takes nothing: what fits still fits.
        ASSERT_TRUE(sut->reserve(bytes, 128 * 1024, &error)) << error;
        // Writes every reserved byte; a page left unbacked would fault here instead.
        std::memset(bytes, 0x5A, 128 * 1024);

        try {
            // A whole-backed segment of 1 MiB cannot fit, so creation must throw and leave no name
            // behind.
            SharedMemorySegment::create(whole, 1 << 20);
            ADD_FAILURE() << "a segment larger than the free space was created";
        } catch (const bip::interprocess_exception &e) {
            EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(exists("/" + whole));

        // Fill what is left, then an event cannot get its word either.
        const std::string filler = platformtest::uniqueName("filler");
        const int fd = ::shm_open(("/" + filler).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        off_t filled = 0;
        // Halves the chunk from 1 MiB down to one 4096-byte page, taking each size until it fails,
        // so the remaining free space is used up.
        for (off_t chunk = 1 << 20; chunk >= 4096; chunk /= 2) {
            while (::fallocate(fd, 0, filled, chunk) == 0) {
                filled += chunk;
            }
        }
        ::close(fd);
        const std::string event = platformtest::uniqueName("event");
        // An event needs only a small object, yet with nothing free it must fail with ENOSPC and
        // leave no name.
        EXPECT_EQ(NamedEvent::create(event, &error), nullptr);
        EXPECT_EQ(error, ENOSPC);
        EXPECT_FALSE(exists("/" + event));
        ::shm_unlink(("/" + filler).c_str());
    });
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
}

}  // namespace
