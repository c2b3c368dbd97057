/*
 * Tests ShmUnlinkList against real objects under /dev/shm, checking through stat whether names
 * remain. The list is process-wide static state, so each test takes its entries off again or
 * empties them with unlinkAll, leaving later tests all kCapacity slots free.
 */
#include "Foundation/Platform/ShmUnlinkList.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Platform/ScopedFd.h"
#include "PlatformTestNames.h"

using platform::ScopedFd;
using platform::ShmUnlinkList;

namespace {

// Looks for the file that shm_open keeps for the name, so a name counts as existing while it is
// linked, whether or not the object is held open.
bool nameExists(const std::string &posixName)
{
    struct stat st
    {
    };
    return ::stat(("/dev/shm" + posixName).c_str(), &st) == 0;
}

// A new shared-memory object, held open (as a live session holds its objects).
class HeldObject
{
public:
    // O_EXCL makes creation fail rather than share an existing object; a failed open leaves fd
    // invalid, which the tests check with isValid before relying on it.
    HeldObject()
        : name("/" + platformtest::uniqueName("unlink")),
          fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600))
    {
    }
    // Clears what a test may have left: an entry listed without an object, and the name itself;
    // shm_unlink on a name already gone simply fails.
    ~HeldObject()
    {
        ShmUnlinkList::remove(name);
        ::shm_unlink(name.c_str());
    }

    const std::string name;
    const ScopedFd fd;
};

TEST(ShmUnlinkList, UnlinkAllRemovesEveryListedNameWhileItsObjectIsStillHeld)
{
    HeldObject first;
    HeldObject second;
    ASSERT_TRUE(first.fd.isValid() && second.fd.isValid());
    ASSERT_TRUE(ShmUnlinkList::add(first.name));
    ASSERT_TRUE(ShmUnlinkList::add(second.name));

    errno = EINTR;
    EXPECT_EQ(ShmUnlinkList::unlinkAll(), 2);
    EXPECT_EQ(errno, EINTR);  // safe on the crash path: errno as it was
    EXPECT_FALSE(nameExists(first.name));
    EXPECT_FALSE(nameExists(second.name));
    EXPECT_FALSE(ShmUnlinkList::contains(first.name));
    EXPECT_EQ(ShmUnlinkList::unlinkAll(), 0);
}

TEST(ShmUnlinkList, ANameTakenOffTheListIsLeftAlone)
{
    HeldObject kept;
    HeldObject removed;
    ASSERT_TRUE(ShmUnlinkList::add(kept.name));
    ASSERT_TRUE(ShmUnlinkList::add(removed.name));
    ShmUnlinkList::remove(kept.name);
    EXPECT_FALSE(ShmUnlinkList::contains(kept.name));
    EXPECT_TRUE(ShmUnlinkList::contains(removed.name));

    // Only the entry still listed is counted, although both objects are held open.
    EXPECT_EQ(ShmUnlinkList::unlinkAll(), 1);
    EXPECT_TRUE(nameExists(kept.name));
    EXPECT_FALSE(nameExists(removed.name));
}

// Listed for one object (before its name appears, until after its removal was tried), a name
// goes only while it shows that object: never another one put at the name meanwhile.
TEST(ShmUnlinkList, ANameListedForItsObjectGoesOnlyWhileItShowsThatObject)
{
    HeldObject first;
    ASSERT_TRUE(first.fd.isValid());
    struct stat object
    {
    };
    ASSERT_EQ(::fstat(first.fd.get(), &object), 0);
    // The descriptor's device and inode tie the entry to this object and not just to its name.
    ASSERT_TRUE(ShmUnlinkList::add(first.name, object.st_dev, object.st_ino));
    EXPECT_TRUE(ShmUnlinkList::contains(first.name));
    // The name is unlinked and a new object is made at it, so the name now shows another inode
    // while the entry still lists the first.
    ASSERT_EQ(::shm_unlink(first.name.c_str()), 0);
    const ScopedFd other(
        ::shm_open(first.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(other.isValid());

    // lstat finds the other inode, so nothing is unlinked; the slot is freed all the same.
    EXPECT_EQ(ShmUnlinkList::unlinkAll(), 0);
    EXPECT_TRUE(nameExists(first.name));

    // The listed object itself at the name: it goes, and so does its entry.
    struct stat atName
    {
    };
    ASSERT_EQ(::fstat(other.get(), &atName), 0);
    ASSERT_TRUE(ShmUnlinkList::add(first.name, atName.st_dev, atName.st_ino));
    ShmUnlinkList::remove(first.name);  // an entry without an object: not this one
    // The name now shows the listed inode, so it is unlinked and counted once.
    EXPECT_EQ(ShmUnlinkList::unlinkAll(), 1);
    EXPECT_FALSE(nameExists(first.name));
    EXPECT_FALSE(ShmUnlinkList::contains(first.name));
}

TEST(ShmUnlinkList, RefusesWhatShmOpenWouldNotTakeAsOneName)
{
    // Refused for lacking a leading "/" or for failing posixShmName after it: empty, "/" alone, an
    // inner slash, "..", an embedded NUL (size 4 keeps the NUL and the "b"), and one character
    // over NAME_MAX.
    for (const std::string &name :
         {std::string(), std::string("/"), std::string("no-slash"), std::string("/a/b"),
          std::string("/.."), std::string("/a\0b", 4), "/" + std::string(NAME_MAX + 1, 'x')}) {
        EXPECT_FALSE(ShmUnlinkList::add(name)) << name;
        EXPECT_FALSE(ShmUnlinkList::contains(name)) << name;
    }
    const std::string longest = "/" + std::string(NAME_MAX, 'x');
    EXPECT_TRUE(ShmUnlinkList::add(longest));
    EXPECT_TRUE(ShmUnlinkList::contains(longest));
    ShmUnlinkList::remove(longest);
}

TEST(ShmUnlinkList, AFullListRefusesOneMoreUntilAnEntryIsFree)
{
    std::vector<std::string> names;
    for (int i = 0; i < ShmUnlinkList::kCapacity; ++i) {
        names.push_back("/" + platformtest::uniqueName("full"));
        // No objects are needed, since add only checks the name, so this fills every slot.
        ASSERT_TRUE(ShmUnlinkList::add(names.back())) << i;
    }
    const std::string extra = "/" + platformtest::uniqueName("extra");
    EXPECT_FALSE(ShmUnlinkList::add(extra));
    ShmUnlinkList::remove(names.front());
    EXPECT_TRUE(ShmUnlinkList::add(extra));
    ShmUnlinkList::remove(extra);
    for (const std::string &name : names) {
        ShmUnlinkList::remove(name);
    }
    // Every slot was freed by remove, so there is nothing left to unlink.
    EXPECT_EQ(ShmUnlinkList::unlinkAll(), 0);
}

}  // namespace
