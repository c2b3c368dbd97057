#pragma once

// The baseline of the channel benchmark: the least two processes can do to pass a small message
// back and forth through shared memory while both sleep between messages. One shared page holds
// a request and a response slot, each a futex word plus the message bytes; no mutex, no named
// events, no framing.

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

class BareChannel
{
public:
    static constexpr uint32_t kCapacity = 256;
    enum Slot
    {
        kRequest = 0,
        kResponse = 1
    };

    struct Shared
    {
        struct
        {
            std::atomic<uint32_t> full;
            uint32_t size;
            char bytes[kCapacity];
        } slot[2];
        std::atomic<int64_t> stampNs;  // used by the wake-latency probe
        std::atomic<bool> stopRequested;
    };

    BareChannel(const std::string &name, bool create) : m_name("/" + name), m_owner(create)
    {
        const int fd = ::shm_open(m_name.c_str(), O_RDWR | (create ? O_CREAT | O_EXCL : 0), 0600);
        if (fd < 0) {
            return;
        }
        if (create && ::ftruncate(fd, sizeof(Shared)) != 0) {
            ::close(fd);
            return;
        }
        void *p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        m_shared = p == MAP_FAILED ? nullptr : static_cast<Shared *>(p);
    }
    ~BareChannel()
    {
        if (m_shared) {
            ::munmap(m_shared, sizeof(Shared));
        }
        if (m_owner) {
            ::shm_unlink(m_name.c_str());
        }
    }
    BareChannel(const BareChannel &) = delete;
    BareChannel &operator=(const BareChannel &) = delete;

    bool isValid() const { return m_shared != nullptr; }
    Shared *shared() { return m_shared; }

    void send(Slot s, const char *data, uint32_t size)
    {
        auto &slot = m_shared->slot[s];
        slot.size = size;
        std::memcpy(slot.bytes, data, size);
        slot.full.store(1);
        ::syscall(SYS_futex, &slot.full, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }

    uint32_t receive(Slot s, char *out)
    {
        auto &slot = m_shared->slot[s];
        uint32_t expected = 1;
        while (!slot.full.compare_exchange_strong(expected, 0)) {
            ::syscall(SYS_futex, &slot.full, FUTEX_WAIT, 0, nullptr, nullptr, 0);
            expected = 1;
        }
        std::memcpy(out, slot.bytes, slot.size);
        return slot.size;
    }

    static int64_t monotonicNs()
    {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }

private:
    std::string m_name;
    bool m_owner;
    Shared *m_shared = nullptr;
};
