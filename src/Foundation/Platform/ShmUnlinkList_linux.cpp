#include "Foundation/Platform/ShmUnlinkList.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "Foundation/Platform/ShmName.h"

namespace platform {

namespace {

// A slot's name and object are written only while its state is Writing and read by the crash
// path only after it moved the slot from Ready to Taken, so that path never sees a name torn.
// The normal operations also take s_mutex among themselves; the crash path never does.
enum SlotState : int
{
    Free,
    Writing,
    Ready,
    Taken,
};

struct Slot
{
    std::atomic<int> state{Free};
    char name[NAME_MAX + 2] = {};  // "/" + up to NAME_MAX characters + NUL
    // The object the name must show to be removed; inode 0: whatever it shows.
    dev_t device = 0;
    ino_t inode = 0;
};

static_assert(std::atomic<int>::is_always_lock_free, "read on the crash path");

Slot s_slots[ShmUnlinkList::kCapacity];
std::mutex s_mutex;

bool addEntry(const std::string &posixName, dev_t device, ino_t inode)
{
    if (posixName.size() < 2 || posixName[0] != '/' ||
        posixShmName(posixName.substr(1)) != posixName) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(s_mutex);
    for (Slot &slot : s_slots) {
        int expected = Free;
        if (slot.state.compare_exchange_strong(expected, Writing)) {
            std::memcpy(slot.name, posixName.c_str(), posixName.size() + 1);
            slot.device = device;
            slot.inode = inode;
            slot.state.store(Ready, std::memory_order_release);
            return true;
        }
    }
    return false;
}

void removeEntry(const std::string &posixName, dev_t device, ino_t inode)
{
    const std::lock_guard<std::mutex> lock(s_mutex);
    for (Slot &slot : s_slots) {
        if (slot.state.load(std::memory_order_acquire) != Ready || posixName != slot.name ||
            slot.device != device || slot.inode != inode) {
            continue;
        }
        int expected = Ready;
        if (slot.state.compare_exchange_strong(expected, Free)) {
            return;
        }
    }
}

// Whether the name of `slot` (taken by the caller) may go: it shows the listed object, or any
// object when none is listed. Only async-signal-safe calls.
bool showsListedObject(const Slot &slot)
{
    if (slot.inode == 0) {
        return true;
    }
    char path[sizeof(kShmFolder) + sizeof(slot.name)];
    std::memcpy(path, kShmFolder, sizeof(kShmFolder) - 1);
    std::memcpy(path + sizeof(kShmFolder) - 1, slot.name, sizeof(slot.name));
    struct stat atName
    {
    };
    return ::lstat(path, &atName) == 0 && atName.st_dev == slot.device &&
           atName.st_ino == slot.inode;
}

}  // namespace

bool ShmUnlinkList::add(const std::string &posixName)
{
    return addEntry(posixName, 0, 0);
}

bool ShmUnlinkList::add(const std::string &posixName, dev_t device, ino_t inode)
{
    return inode != 0 && addEntry(posixName, device, inode);
}

void ShmUnlinkList::remove(const std::string &posixName)
{
    removeEntry(posixName, 0, 0);
}

void ShmUnlinkList::remove(const std::string &posixName, dev_t device, ino_t inode)
{
    removeEntry(posixName, device, inode);
}

int ShmUnlinkList::unlinkAll()
{
    const int savedErrno = errno;
    int removed = 0;
    for (Slot &slot : s_slots) {
        int expected = Ready;
        if (!slot.state.compare_exchange_strong(expected, Taken)) {
            continue;
        }
        if (showsListedObject(slot) && ::shm_unlink(slot.name) == 0) {
            ++removed;
        }
        slot.state.store(Free, std::memory_order_release);
    }
    errno = savedErrno;
    return removed;
}

bool ShmUnlinkList::contains(const std::string &posixName)
{
    const std::lock_guard<std::mutex> lock(s_mutex);
    for (const Slot &slot : s_slots) {
        if (slot.state.load(std::memory_order_acquire) == Ready && posixName == slot.name) {
            return true;
        }
    }
    return false;
}

}  // namespace platform
