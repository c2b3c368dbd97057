#include "Foundation/Platform/ShmUnlinkList.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "Foundation/Platform/ShmName.h"

namespace platform {

namespace {

// A slot's name is written only while its state is Writing and read by the crash path only
// after it moved the slot from Ready to Taken, so that path never sees a name torn. The normal
// operations also take s_mutex among themselves; the crash path never does.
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
};
static_assert(std::atomic<int>::is_always_lock_free, "read on the crash path");

Slot s_slots[ShmUnlinkList::kCapacity];
std::mutex s_mutex;

}  // namespace

bool ShmUnlinkList::add(const std::string &posixName)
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
            slot.state.store(Ready, std::memory_order_release);
            return true;
        }
    }
    return false;
}

void ShmUnlinkList::remove(const std::string &posixName)
{
    const std::lock_guard<std::mutex> lock(s_mutex);
    for (Slot &slot : s_slots) {
        if (slot.state.load(std::memory_order_acquire) != Ready || posixName != slot.name) {
            continue;
        }
        int expected = Ready;
        if (slot.state.compare_exchange_strong(expected, Free)) {
            return;
        }
    }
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
        if (::shm_unlink(slot.name) == 0) {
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
