#include "Foundation/Platform/SignalStack.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace platform {

namespace {

constexpr std::size_t kMinimumSize = 64 * 1024;

std::size_t pageSize()
{
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

pid_t currentTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

struct StartRecord
{
    void *(*entry)(void *);
    void *argument;
};

void *runWithSignalStack(void *raw)
{
    const StartRecord start = *static_cast<StartRecord *>(raw);
    delete static_cast<StartRecord *>(raw);
    // Without a stack the thread still runs; only an overflow on it then goes unreported.
    const SignalStack signalStack;
    return start.entry(start.argument);
}

}  // namespace

std::size_t SignalStack::size()
{
    // SIGSTKSZ is the kernel's figure for this machine's register state (AVX-512 and AMX make
    // the signal frame several KiB), not a compile-time constant.
    const std::size_t page = pageSize();
    const std::size_t wanted = std::max<std::size_t>(SIGSTKSZ, kMinimumSize);
    return (wanted + page - 1) / page * page;
}

SignalStack::SignalStack()
{
    const std::size_t page = pageSize();
    const std::size_t mappingSize = size() + page;
    void *mapping =
        mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    // A handler that overflows this stack then faults on the guard instead of writing into
    // whatever lies below.
    stack_t stack{};
    stack.ss_sp = static_cast<char *>(mapping) + page;
    stack.ss_size = size();
    if (mprotect(mapping, page, PROT_NONE) != 0 || sigaltstack(&stack, &m_previous) != 0) {
        munmap(mapping, mappingSize);
        return;
    }
    m_mapping = mapping;
    m_mappingSize = mappingSize;
    m_installed = true;
    m_ownerTid = currentTid();
}

SignalStack::~SignalStack()
{
    if (!m_installed || currentTid() != m_ownerTid) {
        return;
    }
    void *const base = static_cast<char *>(m_mapping) + pageSize();
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) {
        return;
    }
    if (current.ss_sp == base) {
        stack_t restore{};
        if (m_previous.ss_flags & SS_DISABLE) {
            restore.ss_flags = SS_DISABLE;
        } else {
            restore.ss_sp = m_previous.ss_sp;
            restore.ss_size = m_previous.ss_size;
        }
        if (sigaltstack(&restore, nullptr) != 0) {
            return;  // still running on it (EPERM): it must stay mapped
        }
    }
    munmap(m_mapping, m_mappingSize);
}

int startThreadWithSignalStack(pthread_t *thread, const pthread_attr_t *attributes,
                               void *(*entry)(void *), void *argument)
{
    auto *start = new (std::nothrow) StartRecord{entry, argument};
    if (!start) {
        return ENOMEM;
    }
    const int created = pthread_create(thread, attributes, &runWithSignalStack, start);
    if (created != 0) {
        delete start;
    }
    return created;
}

}  // namespace platform
