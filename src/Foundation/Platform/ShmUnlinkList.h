#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// Names of shared-memory objects this process must not leave behind even when it ends
// abruptly (a crash, after its dump). They are kept in fixed buffers, prepared while the
// process is well, so that unlinkAll() needs neither the heap nor a lock and may run while
// another thread that crashed holds either.
//
// add(), remove() and contains() are for normal code on any thread (they lock among
// themselves); unlinkAll() is for the crash path and may run beside them.
class ShmUnlinkList
{
public:
    static constexpr int kCapacity = 16;

    // Puts `posixName` (a name as shm_open takes it, "/" first; see posixShmName) on the list.
    // False when it is not such a name or the list is full; the name is then not removed on
    // a crash.
    static bool add(const std::string &posixName);
    // The same for one object, told by its device and inode (st_dev, st_ino of fstat on its
    // descriptor): the name is removed only while it still shows that object. So it may be
    // listed before the object is linked in at the name, and stay listed until the object's
    // removal has been tried, without ever removing another object put at the name.
    static bool add(const std::string &posixName, dev_t device, ino_t inode);

    // Takes one entry of `posixName` listed without an object off the list; nothing when there
    // is none.
    static void remove(const std::string &posixName);
    // Takes the entry of `posixName` for that object off the list; nothing when there is none.
    static void remove(const std::string &posixName, dev_t device, ino_t inode);

    // shm_unlink of every name on the list, whoever holds the objects (holders keep their
    // mappings; only the names go), and empties the list. A name listed for one object is left
    // when it shows another one, or none. Async-signal-safe: no allocation, no lock, no errno
    // left changed. The number of names removed.
    static int unlinkAll();

    // Whether `posixName` is on the list, for any object.
    static bool contains(const std::string &posixName);
};

}  // namespace platform
