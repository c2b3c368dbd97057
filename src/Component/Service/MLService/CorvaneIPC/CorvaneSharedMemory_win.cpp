#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"

#include <array>
#include <chrono>
#include <cstring>
#include <limits>

#include <QDateTime>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/spin/wait.hpp>

#include "Base/Core/Common/CorvaneLog.h"
#include "Foundation/Platform/NamedEvent.h"
#include "Foundation/Platform/ProcessHandle.h"
#include "Foundation/Platform/SharedMemorySegment.h"
#include "Foundation/Platform/ShmName.h"
#include "Foundation/Platform/ShmUnlinkList.h"

namespace bip = boost::interprocess;
using platform::NamedEvent;
using platform::SharedMemorySegment;

namespace corvane {

namespace {

constexpr const char *kControlBlockName = "ControlBlock";
constexpr const char *kTensorPoolName = "TensorPool";

// The object "TensorPool": 134216704 bytes, zero when constructed. Built as one object (the
// layout of the byte array it stands for) so that zeroing it releases the pages instead of
// writing 128 MiB at every creation.
struct TensorPoolBytes
{
    unsigned char bytes[kTensorPoolSize];
    TensorPoolBytes() { SharedMemorySegment::zeroFill(bytes, sizeof bytes); }
};
static_assert(sizeof(TensorPoolBytes) == kTensorPoolSize && alignof(TensorPoolBytes) == 1);

// Holds the control block's mutex for one scope. A wait beyond kControlBlockLockLimitMs throws
// the Boost exception the channel's operations already turn into their failure result.
class ControlBlockLock
{
public:
    explicit ControlBlockLock(ControlBlock &block) : m_mutex(block.mutex)
    {
        // Boost's timed lock, but on the monotonic clock: a change of the wall clock must not
        // stretch or cut the bound.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kControlBlockLockLimitMs);
        bip::spin_wait backOff;
        while (!m_mutex.try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw bip::interprocess_exception(
                    "timed out waiting for the control block's mutex (its holder may have died)");
            }
            backOff.yield();
        }
    }
    ~ControlBlockLock() { m_mutex.unlock(); }
    ControlBlockLock(const ControlBlockLock &) = delete;
    ControlBlockLock &operator=(const ControlBlockLock &) = delete;

private:
    bip::ipcdetail::spin_mutex &m_mutex;
};

// The bump reservation both ends use on their own area.
TensorAllocation reserve(uint64_t &current, uint64_t capacity, uint64_t byteCount)
{
    TensorAllocation result;
    result.offset = current;
    result.size = byteCount;
    if (byteCount <= capacity - current) {
        current += byteCount;
        result.ok = true;
    }
    return result;
}

// True when [offset, offset + byteCount) lies inside an area of `capacity` bytes.
bool rangeInside(uint64_t offset, uint64_t byteCount, uint64_t capacity)
{
    return offset <= capacity && byteCount <= capacity - offset;
}

int64_t nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The OS names of a session's four objects.
std::array<std::string, 4> osNamesOf(const QString &id)
{
    return {platform::posixShmName(controlSegmentName(id)),
            platform::posixShmName(poolSegmentName(id)),
            NamedEvent::osName(requestEventName(id).toStdString()),
            NamedEvent::osName(responseEventName(id).toStdString())};
}

}  // namespace

ControlBlock::ControlBlock()
{
    header.blockSize = sizeof(ControlBlock);
}

std::string controlSegmentName(const QString &sessionId)
{
    return "ZUV_Corvane_Ctrl_" + sessionId.toStdString();
}

std::string poolSegmentName(const QString &sessionId)
{
    return "ZUV_Corvane_Pool_" + sessionId.toStdString();
}

QString requestEventName(const QString &sessionId)
{
    return QStringLiteral("Global\\ZUV_Dravik_ReqReady_") + sessionId;
}

QString responseEventName(const QString &sessionId)
{
    return QStringLiteral("Global\\ZUV_Dravik_RespReady_") + sessionId;
}

// ---- CorvaneIPCServer ---------------------------------------------------------------------

CorvaneIPCServer::CorvaneIPCServer() = default;

CorvaneIPCServer::~CorvaneIPCServer()
{
    close();
}

bool CorvaneIPCServer::create(const QString &id)
{
    if (isCreated()) {
        close();
    }
    sessionId = id;
    try {
        const std::string controlName = controlSegmentName(id);
        const std::string poolName = poolSegmentName(id);
        // Leftovers of a dead session; a name that a live process holds stays, and the
        // creation below then fails for it.
        SharedMemorySegment::removeIfUnused(controlName);
        SharedMemorySegment::removeIfUnused(poolName);

        controlSegment = SharedMemorySegment::create(controlName, kControlSegmentSize);
        poolSegment = SharedMemorySegment::create(poolName, kPoolSegmentSize);
        controlBlock = controlSegment->memory().construct<ControlBlock>(kControlBlockName)();
        poolBase = poolSegment->memory().construct<TensorPoolBytes>(kTensorPoolName)()->bytes;

        int error = 0;
        requestEvent = NamedEvent::create(requestEventName(id).toStdString(), &error);
        if (requestEvent) {
            responseEvent = NamedEvent::create(responseEventName(id).toStdString(), &error);
        }
        if (!requestEvent || !responseEvent) {
            cvCritical() << "Failed to create IPC events, error:" << error;
            close();
            return false;
        }
    } catch (const bip::interprocess_exception &e) {
        cvCritical() << "Failed to create shared memory:" << e.what();
        close();
        return false;
    }
    // A crash never reaches close(): the crash path removes the names on this list instead.
    for (const std::string &name : osNamesOf(id)) {
        platform::ShmUnlinkList::add(name);
    }
    responseOffset = 0;
    updateHeartbeat();
    cvInfo() << "IPC server created for session:" << sessionId;
    return true;
}

void CorvaneIPCServer::close()
{
    // Releasing the objects removes their names when this end is their last holder; names a
    // host still holds go when it lets go, as Windows objects vanish with their last handle.
    if (!sessionId.isEmpty()) {
        for (const std::string &name : osNamesOf(sessionId)) {
            platform::ShmUnlinkList::remove(name);
        }
    }
    requestEvent.reset();
    responseEvent.reset();
    controlBlock = nullptr;
    poolBase = nullptr;
    controlSegment.reset();
    poolSegment.reset();
    sessionId.clear();
    responseOffset = 0;
}

bool CorvaneIPCServer::isCreated() const
{
    return controlBlock && poolBase && requestEvent && responseEvent;
}

bool CorvaneIPCServer::waitForRequest(QByteArray &out, int timeoutMs)
{
    if (!isCreated()) {
        cvCritical() << "IPC server not created";
        return false;
    }
    responseOffset = 0;
    try {
        if (!controlBlock->requestReady.load(std::memory_order_acquire)) {
            if (controlBlock->shutdownFlag.load(std::memory_order_acquire)) {
                return false;
            }
            const uint32_t limit =
                timeoutMs < 0 ? NamedEvent::kInfinite : static_cast<uint32_t>(timeoutMs);
            const NamedEvent::WaitResult result = requestEvent->wait(limit);
            if (result == NamedEvent::WaitResult::Timeout) {
                return false;
            }
            if (result != NamedEvent::WaitResult::Signaled) {
                cvCritical() << "WaitForSingleObject failed, error:" << requestEvent->error();
                return false;
            }
        }
        if (controlBlock->shutdownFlag.load(std::memory_order_acquire)) {
            return false;
        }
        ControlBlockLock lock(*controlBlock);
        if (!controlBlock->requestReady.load(std::memory_order_acquire)) {
            return false;
        }
        const uint32_t size = controlBlock->messageSize;
        if (size > kMessageBufferSize) {
            // Copying it would run past the buffer, and cutting it would forge a different
            // message: the request is dropped as corrupt.
            cvCritical() << "Invalid request size in control block:" << size << "bytes";
            controlBlock->requestReady.store(false, std::memory_order_release);
            return false;
        }
        out = QByteArray(reinterpret_cast<const char *>(controlBlock->messageBuffer),
                         static_cast<qsizetype>(size));
        controlBlock->requestReady.store(false, std::memory_order_release);
        return true;
    } catch (const bip::interprocess_exception &e) {
        cvCritical() << "IPC error waiting for request:" << e.what();
        return false;
    }
}

bool CorvaneIPCServer::sendResponse(const QByteArray &data)
{
    if (!isCreated()) {
        cvCritical() << "IPC server not created";
        return false;
    }
    if (data.size() > static_cast<qsizetype>(kMessageBufferSize)) {
        cvCritical() << "Response data too large:" << data.size() << "bytes";
        return false;
    }
    try {
        {
            ControlBlockLock lock(*controlBlock);
            controlBlock->messageSize = static_cast<uint32_t>(data.size());
            if (!data.isEmpty()) {
                std::memcpy(controlBlock->messageBuffer, data.constData(),
                            static_cast<std::size_t>(data.size()));
            }
            controlBlock->responseReady.store(true, std::memory_order_release);
        }
        // Signalled once the mutex is free: a waiter woken while it is still held would find
        // it taken at once and back off, on a busy machine for a whole scheduler slice. The
        // waiter re-checks the flag under the mutex, so nothing depends on the order.
        responseEvent->set();
        return true;
    } catch (const bip::interprocess_exception &e) {
        cvCritical() << "IPC error sending response:" << e.what();
        return false;
    }
}

TensorAllocation CorvaneIPCServer::allocateResponseTensor(uint64_t byteCount)
{
    const TensorAllocation result = reserve(responseOffset, kResponseAreaSize, byteCount);
    if (!result.ok) {
        cvCritical() << "Response tensor area exhausted";
    }
    return result;
}

unsigned char *CorvaneIPCServer::requestTensorData(uint64_t offset, uint64_t byteCount) const
{
    if (!poolBase || !rangeInside(offset, byteCount, kRequestAreaSize)) {
        return nullptr;
    }
    return poolBase + offset;
}

unsigned char *CorvaneIPCServer::responseTensorData(uint64_t offset, uint64_t byteCount) const
{
    if (!poolBase || !rangeInside(offset, byteCount, kResponseAreaSize)) {
        return nullptr;
    }
    return poolBase + kResponseAreaOffset + offset;
}

bool CorvaneIPCServer::isShutdownRequested() const
{
    return controlBlock && controlBlock->shutdownFlag.load(std::memory_order_acquire);
}

void CorvaneIPCServer::updateHeartbeat()
{
    if (controlBlock) {
        controlBlock->heartbeatMs.store(nowMs(), std::memory_order_release);
    }
}

// ---- CorvaneIPCClient ---------------------------------------------------------------------

CorvaneIPCClient::CorvaneIPCClient() = default;

CorvaneIPCClient::~CorvaneIPCClient()
{
    disconnect();
}

bool CorvaneIPCClient::connect(const QString &id, const platform::ProcessHandle *process)
{
    if (isConnected()) {
        disconnect();
    }
    sessionId = id;
    runnerProcess = process;
    try {
        controlSegment = SharedMemorySegment::open(controlSegmentName(id));
        poolSegment = SharedMemorySegment::open(poolSegmentName(id));

        ControlBlock *block = controlSegment->memory().find<ControlBlock>(kControlBlockName).first;
        if (!block) {
            cvCritical() << "Failed to find ControlBlock in shared memory";
            disconnect();
            return false;
        }
        controlBlock = block;
        unsigned char *pool = poolSegment->memory().find<unsigned char>(kTensorPoolName).first;
        if (!pool) {
            cvCritical() << "Failed to find TensorPool in shared memory";
            disconnect();
            return false;
        }
        poolBase = pool;

        int error = 0;
        requestEvent = NamedEvent::open(requestEventName(id).toStdString(), &error);
        if (requestEvent) {
            responseEvent = NamedEvent::open(responseEventName(id).toStdString(), &error);
        }
        if (!requestEvent || !responseEvent) {
            cvCritical() << "Failed to open IPC events, error:" << error;
            disconnect();
            return false;
        }
    } catch (const bip::interprocess_exception &e) {
        cvCritical() << "Failed to connect to shared memory:" << e.what();
        disconnect();
        return false;
    }
    requestOffset = 0;
    cvInfo() << "IPC client connected to session:" << sessionId;
    return true;
}

void CorvaneIPCClient::disconnect()
{
    // Releasing the objects removes their names when this end is their last holder (the
    // runner has already let go), as Windows objects vanish with their last handle.
    requestEvent.reset();
    responseEvent.reset();
    runnerProcess = nullptr;
    controlBlock = nullptr;
    poolBase = nullptr;
    controlSegment.reset();
    poolSegment.reset();
    sessionId.clear();
    requestOffset = 0;
}

bool CorvaneIPCClient::isConnected() const
{
    return controlBlock && poolBase && requestEvent && responseEvent;
}

bool CorvaneIPCClient::sendRequest(const QByteArray &request, QByteArray &response, int timeoutMs)
{
    if (!isConnected()) {
        cvCritical() << "IPC client not connected";
        return false;
    }
    if (request.size() > static_cast<qsizetype>(kMessageBufferSize)) {
        cvCritical() << "Request data too large:" << request.size() << "bytes";
        return false;
    }
    try {
        {
            ControlBlockLock lock(*controlBlock);
            requestOffset = 0;
            controlBlock->messageSize = static_cast<uint32_t>(request.size());
            if (!request.isEmpty()) {
                std::memcpy(controlBlock->messageBuffer, request.constData(),
                            static_cast<std::size_t>(request.size()));
            }
            controlBlock->requestReady.store(true, std::memory_order_release);
            controlBlock->responseReady.store(false, std::memory_order_release);
        }
        requestEvent->set();  // once the mutex is free, as in sendResponse

        // -1 is "no limit"; other negative values are very long waits, as the unsigned count.
        const NamedEvent::WaitResult result =
            responseEvent->wait(static_cast<uint32_t>(timeoutMs), runnerProcess);
        switch (result) {
            case NamedEvent::WaitResult::Signaled: {
                ControlBlockLock lock(*controlBlock);
                if (!controlBlock->responseReady.load(std::memory_order_acquire)) {
                    cvCritical() << "Response event signaled but no response data";
                    return false;
                }
                const uint32_t size = controlBlock->messageSize;
                if (size > kMessageBufferSize) {
                    cvCritical() << "Invalid response size in control block:" << size << "bytes";
                    controlBlock->responseReady.store(false, std::memory_order_release);
                    return false;
                }
                response = QByteArray(reinterpret_cast<const char *>(controlBlock->messageBuffer),
                                      static_cast<qsizetype>(size));
                controlBlock->responseReady.store(false, std::memory_order_release);
                return true;
            }
            // These outcomes read nothing under the mutex, so they do not wait for it: a runner
            // killed while holding it is still reported as dead, at once.
            case NamedEvent::WaitResult::ProcessEnded:
                cvCritical() << "Corvane process died during request";
                return false;
            case NamedEvent::WaitResult::Timeout:
                cvCritical() << "Timeout waiting for response from Corvane";
                return false;
            case NamedEvent::WaitResult::Failed:
                break;
        }
        cvCritical() << "WaitForMultipleObjects failed, error:" << responseEvent->error();
        return false;
    } catch (const bip::interprocess_exception &e) {
        cvCritical() << "IPC error during request:" << e.what();
        return false;
    }
}

TensorAllocation CorvaneIPCClient::allocateRequestTensor(uint64_t byteCount)
{
    const TensorAllocation result = reserve(requestOffset, kRequestAreaSize, byteCount);
    if (!result.ok) {
        cvCritical() << "Request tensor area exhausted";
    }
    return result;
}

void CorvaneIPCClient::writeRequestTensor(const TensorAllocation &allocation, const float *data,
                                          uint64_t elementCount)
{
    if (!isConnected() || !allocation.ok) {
        return;
    }
    constexpr uint64_t kMaxElements = std::numeric_limits<uint64_t>::max() / sizeof(float);
    const uint64_t bytes = elementCount * sizeof(float);
    if (elementCount > kMaxElements || bytes > allocation.size ||
        !rangeInside(allocation.offset, allocation.size, kRequestAreaSize)) {
        cvCritical() << "Request tensor does not fit its allocation:" << elementCount
                     << "elements at offset" << allocation.offset << "size" << allocation.size;
        return;
    }
    if (bytes != 0) {
        std::memcpy(poolBase + allocation.offset, data, bytes);
    }
}

void CorvaneIPCClient::readResponseTensor(const TensorAllocation &allocation, float *data,
                                          uint64_t elementCount)
{
    if (!isConnected() || !allocation.ok) {
        return;
    }
    constexpr uint64_t kMaxElements = std::numeric_limits<uint64_t>::max() / sizeof(float);
    const uint64_t bytes = elementCount * sizeof(float);
    if (elementCount > kMaxElements || bytes > allocation.size ||
        !rangeInside(allocation.offset, allocation.size, kResponseAreaSize)) {
        cvCritical() << "Response tensor does not fit its allocation:" << elementCount
                     << "elements at offset" << allocation.offset << "size" << allocation.size;
        return;
    }
    if (bytes != 0) {
        std::memcpy(data, poolBase + kResponseAreaOffset + allocation.offset, bytes);
    }
}

std::optional<AbiVersion> CorvaneIPCClient::getServerVersion() const
{
    if (!controlBlock) {
        return std::nullopt;
    }
    const uint32_t magic = controlBlock->header.magic;
    if (magic != kControlBlockMagic) {
        cvCritical() << "Invalid magic number in ControlBlock header:"
                     << QString::number(magic, 16);
        return std::nullopt;
    }
    return controlBlock->header.abiVersion;
}

bool CorvaneIPCClient::isServerAlive() const
{
    if (!controlBlock) {
        return false;
    }
    const int64_t heartbeat = controlBlock->heartbeatMs.load(std::memory_order_acquire);
    // Unsigned, so a heartbeat from the future reads as very old.
    const uint64_t age = static_cast<uint64_t>(nowMs()) - static_cast<uint64_t>(heartbeat);
    return age < static_cast<uint64_t>(kHeartbeatAliveMs);
}

void CorvaneIPCClient::updateHeartbeat()
{
    if (controlBlock) {
        controlBlock->heartbeatMs.store(nowMs(), std::memory_order_release);
    }
}

}  // namespace corvane
