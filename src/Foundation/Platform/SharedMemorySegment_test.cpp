/*
 * Exercises SharedMemorySegment against the real /dev/shm. A segment built by create is found by
 * open and is owner-only whatever the umask. Its name survives while any live process holds it and
 * goes with the last holder, or through removeIfUnused once every holder is dead. Illegal names
 * fail everywhere without touching matching entries, and zeroFill clears unaligned ranges in
 * shared and in ordinary memory.
 */
#include "Foundation/Platform/SharedMemorySegment.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "PlatformTestNames.h"

namespace bip = boost::interprocess;
using platform::SharedMemorySegment;

namespace {

bool nameExists(const std::string &name)
{
    struct stat st
    {
    };
    // Looks in /dev/shm itself, so the check does not rest on the class's own bookkeeping.
    return ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

// The /dev/shm entries a mishandled `name` could have produced: those beginning with its text
// up to the first "/" or NUL. (Other processes' names come and go meanwhile; these do not.)
std::set<std::string> shmEntriesLike(const std::string &name)
{
    // The literal needs its explicit length 2 to hold the NUL at all. For "ZUV_Corvane_Ctrl_a/b"
    // the stem is "ZUV_Corvane_Ctrl_a"; for the empty name it is empty and nothing is collected.
    const std::string stem = name.substr(0, name.find_first_of(std::string("/\0", 2)));
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string file = entry.path().filename().string();
        if (!stem.empty() && file.rfind(stem, 0) == 0) {
            names.insert(file);
        }
    }
    return names;
}

class SharedMemorySegmentTest : public ::testing::Test
{
protected:
    // Runs even after a failed expectation, so a name a test left behind does not outlast it.
    void TearDown() override { SharedMemorySegment::removeIfUnused(name); }
    std::string name = platformtest::uniqueName("seg");
};

TEST_F(SharedMemorySegmentTest, OpenFindsWhatCreateConstructed)
{
    auto sut = SharedMemorySegment::create(name, 65536);
    sut->memory().construct<int>("Value")(42);
    auto other = SharedMemorySegment::open(name);
    const auto found = other->memory().find<int>("Value");
    ASSERT_NE(found.first, nullptr);
    EXPECT_EQ(*found.first, 42);
}

TEST_F(SharedMemorySegmentTest, IsOwnerOnly)
{
    ::umask(0);
    // With umask 0 nothing is masked off, so a 0600 mode can only come from create itself.
    auto sut = SharedMemorySegment::create(name, 65536);
    ::umask(022);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SharedMemorySegmentTest, OpenFailsWhenNothingWasCreated)
{
    EXPECT_THROW(SharedMemorySegment::open(name), bip::interprocess_exception);
}

TEST_F(SharedMemorySegmentTest, NameHeldByALiveProcessIsNeitherRemovedNorRecreated)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    auto created = SharedMemorySegment::create(name, 65536);
    // The child writes to the pipe only after its open succeeded, so the parent's checks run while
    // a live process holds the segment; SIGKILL later gives it no chance to clean up, as a crashed
    // holder.
    const pid_t child = ::fork();
    if (child == 0) {
        auto held = SharedMemorySegment::open(name);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    created.reset();  // the creator lets go; the child still holds it

    EXPECT_FALSE(SharedMemorySegment::removeIfUnused(name));
    EXPECT_TRUE(nameExists(name));
    EXPECT_THROW(SharedMemorySegment::create(name, 65536), bip::interprocess_exception);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // The holder is dead: its leftover goes and the name can be created anew.
    EXPECT_TRUE(SharedMemorySegment::removeIfUnused(name));
    EXPECT_FALSE(nameExists(name));
    // The segment made here is dropped at once and, as its only holder, removes the name itself.
    EXPECT_NO_THROW(SharedMemorySegment::create(name, 65536));
}

TEST_F(SharedMemorySegmentTest, RemoveIfUnusedKeepsANameItsCreatorHolds)
{
    auto sut = SharedMemorySegment::create(name, 65536);
    EXPECT_FALSE(SharedMemorySegment::removeIfUnused(name));
    EXPECT_TRUE(nameExists(name));
}

TEST_F(SharedMemorySegmentTest, TheLastHolderToLetGoRemovesTheName)
{
    auto creator = SharedMemorySegment::create(name, 65536);
    auto opener = SharedMemorySegment::open(name);
    creator.reset();
    EXPECT_TRUE(nameExists(name));
    opener.reset();
    EXPECT_FALSE(nameExists(name));
    EXPECT_FALSE(SharedMemorySegment::removeIfUnused(name));
}

class RefusedSegmentName : public ::testing::TestWithParam<std::string>
{
};

TEST_P(RefusedSegmentName, FailsCleanlyAndTouchesNothing)
{
    const auto before = shmEntriesLike(GetParam());
    EXPECT_THROW(SharedMemorySegment::create(GetParam(), 65536), bip::interprocess_exception);
    EXPECT_THROW(SharedMemorySegment::open(GetParam()), bip::interprocess_exception);
    EXPECT_FALSE(SharedMemorySegment::removeIfUnused(GetParam()));
    EXPECT_EQ(shmEntriesLike(GetParam()), before);
}

// The refused names contain "/" (one with ".."), are empty, run to 317 characters, or hold a NUL
// kept by the explicit length 19.
INSTANTIATE_TEST_SUITE_P(Table, RefusedSegmentName,
                         ::testing::Values(std::string("ZUV_Corvane_Ctrl_../x"),
                                           std::string("ZUV_Corvane_Ctrl_a/b"), std::string(""),
                                           std::string("ZUV_Corvane_Ctrl_") + std::string(300, 'x'),
                                           std::string("ZUV_Corvane_Ctrl_a\0b", 19)));

}  // namespace

namespace {

TEST(SharedMemorySegmentZeroFill, ClearsEveryByteOfAnUnalignedRange)
{
    const std::string name = platformtest::uniqueName("zero");
    {
        auto sut = SharedMemorySegment::create(name, 1 << 20);
        // A range of many whole pages takes the madvise path; starting 3 bytes in and stopping 7
        // bytes short leaves partial pages at both ends to be written.
        auto *bytes = sut->memory().construct<unsigned char>("Bytes")[600000](0xEE);
        unsigned char *begin = bytes + 3;
        const std::size_t size = 600000 - 10;
        SharedMemorySegment::zeroFill(begin, size);
        EXPECT_EQ(bytes[2], 0xEE);
        EXPECT_EQ(bytes[600000 - 7], 0xEE);
        std::size_t nonZero = 0;
        for (std::size_t i = 0; i < size; ++i) {
            nonZero += begin[i] != 0;
        }
        EXPECT_EQ(nonZero, 0u);
        // Seen as zero through another mapping too.
        auto other = SharedMemorySegment::open(name);
        auto *seen = other->memory().find<unsigned char>("Bytes").first;
        // Pages handed back read as zero through every mapping of the object, not only the one
        // that cleared them.
        EXPECT_EQ(seen[300000], 0);
        unsigned char local[100];
        std::memset(local, 0x11, sizeof local);
        // Fifty bytes hold no whole page, so the fallback memset writes exactly local[1] to
        // local[50].
        SharedMemorySegment::zeroFill(local + 1, 50);  // not shared memory: written instead
        EXPECT_EQ(local[0], 0x11);
        EXPECT_EQ(local[1], 0);
        EXPECT_EQ(local[50], 0);
        EXPECT_EQ(local[51], 0x11);
    }
    // Both holders are gone by here, so this sweep only matters when the name outlived them.
    SharedMemorySegment::removeIfUnused(name);
}

}  // namespace
