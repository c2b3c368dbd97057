#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>

#include <QDateTime>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/spin/wait.hpp>

#include "Base/Core/Common/CorvaneLog.h"
#include "Foundation/Platform/NamedEvent.h"
#include "Foundation/Platform/ProcessHandle.h"
#include "Foundation/Platform/SharedMemorySegment.h"
#include "Foundation/Platform/ShmLease.h"
#include "Foundation/Platform/ShmName.h"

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

// Backs the bytes [offset, offset + byteCount) of a pool area (inside it: the caller checked)
// before anything writes or reads them: a pool page that /dev/shm cannot back faults. Nothing
// gives reserved bytes back while the pool lives and every area is filled from its start, so
// `reservedPrefix` (the area's first bytes this end knows to be backed) spares the system call
// on every request after the largest one so far.
bool backArea(const SharedMemorySegment &pool, unsigned char *area, uint64_t &reservedPrefix,
              uint64_t offset, uint64_t byteCount, int *error)
{
    if (byteCount == 0 || offset + byteCount <= reservedPrefix) {
        return true;
    }
    const uint64_t from = offset <= reservedPrefix ? reservedPrefix : offset;
    if (!pool.reserve(area + from, offset + byteCount - from, error)) {
        return false;
    }
    if (offset <= reservedPrefix) {
        reservedPrefix = offset + byteCount;
    }
    return true;
}

// Once per process: on a /dev/shm that cannot reserve space the channel still works, but a
// shortage then shows as a fault where the memory is first touched, not as a failed request.
void warnIfReservationsUnsupported()
{
    if (const int error = platform::ShmLease::takeUnsupportedReservation(); error != 0) {
        cvWarning() << "Shared memory cannot be reserved ahead here:" << std::strerror(error)
                    << "(pages are backed when first touched)";
    }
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

std::vector<std::string> sessionObjectOsNames(const QString &sessionId)
{
    return {platform::posixShmName(controlSegmentName(sessionId)),
            platform::posixShmName(poolSegmentName(sessionId)),
            NamedEvent::osName(requestEventName(sessionId).toStdString()),
            NamedEvent::osName(responseEventName(sessionId).toStdString())};
}

// ---- CorvaneIPCServer ---------------------------------------------------------------------

CorvaneIPCServer::CorvaneIPCServer() = default;

CorvaneIPCServer::~CorvaneIPCServer()
{
    close();
}

std::size_t sessionIdByteLimit()
{
    // The OS names carry the identifier as escapeObjectName encodes it (the segments' raw form
    // is never longer), after their prefix, within NAME_MAX.
    std::size_t longestPrefix = 0;
    for (const std::string &prefix : sessionObjectOsNames(QString())) {
        longestPrefix = std::max(longestPrefix, prefix.size() - 1);  // without the "/"
    }
    return NAME_MAX - longestPrefix;
}

std::size_t sessionIdEncodedBytes(const QString &sessionId)
{
    return platform::escapeObjectName(sessionId.toStdString()).size();
}

bool CorvaneIPCServer::create(const QString &id)
{
    if (isCreated()) {
        close();
    }
    sessionId = id;
    // Told once, here, before anything exists: otherwise some of the four names fail to form,
    // each with a line of its own, depending on how long the identifier is.
    if (const std::size_t encoded = sessionIdEncodedBytes(id), limit = sessionIdByteLimit();
        encoded > limit) {
        cvCritical() << "Failed to create shared memory: session id too long, at most" << limit
                     << "bytes:" << encoded;
        close();
        return false;
    }
    try {
        // What sessions of this user that were killed without a chance to clean up (SIGKILL,
        // power loss) left behind, this session's own names included. A name that a live
        // process holds stays (the creation below then fails for it), and so does every
        // object of another user.
        platform::ShmLease::removeUnusedNames(sessionObjectOsNames(QString()));

        // The control block is written at any time: backed in full from the start. The pool
        // stays sparse; each end backs the bytes of its tensors as it reserves them.
        controlSegment = SharedMemorySegment::create(controlSegmentName(id), kControlSegmentSize,
                                                     SharedMemorySegment::Backing::Reserved);
        poolSegment = SharedMemorySegment::create(poolSegmentName(id), kPoolSegmentSize,
                                                  SharedMemorySegment::Backing::Sparse);
        controlBlock = controlSegment->memory().construct<ControlBlock>(kControlBlockName)();
        poolBase = poolSegment->memory().construct<TensorPoolBytes>(kTensorPoolName)()->bytes;

        int error = 0;
        std::string reason;
        requestEvent = NamedEvent::create(requestEventName(id).toStdString(), &error, &reason);
        if (requestEvent) {
            responseEvent =
                NamedEvent::create(responseEventName(id).toStdString(), &error, &reason);
        }
        if (!requestEvent || !responseEvent) {
            if (!reason.empty()) {
                cvCritical() << reason.c_str();  // whose object stands at the name, or what ran out
            }
            cvCritical() << "Failed to create IPC events, error:" << error;
            close();
            return false;
        }
    } catch (const bip::interprocess_exception &e) {
        cvCritical() << "Failed to create shared memory:" << e.what();
        close();
        return false;
    }
    warnIfReservationsUnsupported();
    responseOffset = 0;
    reservedRequestBytes = 0;
    reservedResponseBytes = 0;
    updateHeartbeat();
    cvInfo() << "IPC server created for session:" << sessionId;
    return true;
}

void CorvaneIPCServer::close()
{
    // Releasing the objects removes their names when this end is their last holder; names a
    // host still holds go when it lets go, as Windows objects vanish with their last handle.
    // A crash, or a second termination signal, never gets that far: the names this end made
    // are on the platform's unlink list from their creation until their removal.
    requestEvent.reset();
    responseEvent.reset();
    controlBlock = nullptr;
    poolBase = nullptr;
    controlSegment.reset();
    poolSegment.reset();
    sessionId.clear();
    responseOffset = 0;
    reservedRequestBytes = 0;
    reservedResponseBytes = 0;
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
        uint32_t size = 0;
        {
            ControlBlockLock lock(*controlBlock);
            if (!controlBlock->requestReady.load(std::memory_order_acquire)) {
                return false;
            }
            size = controlBlock->messageSize;
            if (size <= kMessageBufferSize) {
                out = QByteArray(reinterpret_cast<const char *>(controlBlock->messageBuffer),
                                 static_cast<qsizetype>(size));
                controlBlock->requestReady.store(false, std::memory_order_release);
                return true;
            }
            controlBlock->requestReady.store(false, std::memory_order_release);
        }
        // Copying it would run past the buffer, and cutting it would forge a different message:
        // the request is dropped as corrupt. Logged once the host may take the lock again.
        cvCritical() << "Invalid request size in control block:" << size << "bytes";
        return false;
    } catch (const bip::interprocess_exception &e) {
        cvCritical() << "IPC error waiting for request:" << e.what();
        return false;
    }
}

bool CorvaneIPCServer::sendResponse(const QByteArray &data, bool *requestWaiting)
{
    if (requestWaiting) {
        *requestWaiting = false;
    }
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
            // Requests are taken one at a time, so a posted one is newer than the request this
            // answers: written over it, this reply would pass for its answer and the request
            // itself would be lost. Checked under the mutex, so no post can slip in between.
            if (controlBlock->requestReady.load(std::memory_order_acquire)) {
                if (requestWaiting) {
                    *requestWaiting = true;
                }
                return false;
            }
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
    TensorAllocation result = reserve(responseOffset, kResponseAreaSize, byteCount);
    if (!result.ok) {
        cvCritical() << "Response tensor area exhausted";
        return result;
    }
    int error = 0;
    if (poolBase && !backArea(*poolSegment, poolBase + kResponseAreaOffset, reservedResponseBytes,
                              result.offset, byteCount, &error)) {
        responseOffset = result.offset;
        result.ok = false;
        cvCritical() << "Shared memory is full: cannot reserve" << byteCount
                     << "bytes for the response tensor:" << std::strerror(error);
    }
    return result;
}

unsigned char *CorvaneIPCServer::requestTensorData(uint64_t offset, uint64_t byteCount) const
{
    // Even reading a page the host never backed would fault when /dev/shm is full.
    int error = 0;
    if (!poolBase || !rangeInside(offset, byteCount, kRequestAreaSize) ||
        !backArea(*poolSegment, poolBase, reservedRequestBytes, offset, byteCount, &error)) {
        return nullptr;
    }
    return poolBase + offset;
}

unsigned char *CorvaneIPCServer::responseTensorData(uint64_t offset, uint64_t byteCount) const
{
    int error = 0;
    if (!poolBase || !rangeInside(offset, byteCount, kResponseAreaSize) ||
        !backArea(*poolSegment, poolBase + kResponseAreaOffset, reservedResponseBytes, offset,
                  byteCount, &error)) {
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
        std::string reason;
        requestEvent = NamedEvent::open(requestEventName(id).toStdString(), &error, &reason);
        if (requestEvent) {
            responseEvent = NamedEvent::open(responseEventName(id).toStdString(), &error, &reason);
        }
        if (!requestEvent || !responseEvent) {
            if (!reason.empty()) {
                cvCritical() << reason.c_str();  // whose object stands at the name, or what ran out
            }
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
    reservedRequestBytes = 0;
    reservedResponseBytes = 0;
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
    reservedRequestBytes = 0;
    reservedResponseBytes = 0;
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
        const uint32_t limitMs = static_cast<uint32_t>(timeoutMs);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        uint32_t waitMs = limitMs;
        for (;;) {
            const NamedEvent::WaitResult result = responseEvent->wait(waitMs, runnerProcess);
            // These outcomes read nothing under the mutex, so they do not wait for it: a runner
            // killed while holding it is still reported as dead, at once.
            if (result == NamedEvent::WaitResult::ProcessEnded) {
                cvCritical() << "Corvane process died during request";
                return false;
            }
            if (result == NamedEvent::WaitResult::Timeout) {
                cvCritical() << "Timeout waiting for response from Corvane";
                return false;
            }
            if (result == NamedEvent::WaitResult::Failed) {
                cvCritical() << "WaitForMultipleObjects failed, error:" << responseEvent->error();
                return false;
            }
            bool replied = false;
            uint32_t size = 0;
            {
                ControlBlockLock lock(*controlBlock);
                if (controlBlock->responseReady.load(std::memory_order_acquire)) {
                    replied = true;
                    size = controlBlock->messageSize;
                    // A size past the buffer is not copied, and not cut either: that would
                    // forge a different message.
                    if (size <= kMessageBufferSize) {
                        response =
                            QByteArray(reinterpret_cast<const char *>(controlBlock->messageBuffer),
                                       static_cast<qsizetype>(size));
                    }
                    controlBlock->responseReady.store(false, std::memory_order_release);
                }
            }
            if (replied) {
                if (size > kMessageBufferSize) {
                    // Logged once the runner may take the lock again.
                    cvCritical() << "Invalid response size in control block:" << size << "bytes";
                    return false;
                }
                return true;
            }
            // A signal without a reply is what the late reply of an earlier, timed-out request
            // left behind (posting this request overwrote that reply). This request is still
            // posted and will get its own reply: wait on for the rest of the time.
            if (limitMs != NamedEvent::kInfinite) {
                const auto left = deadline - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero()) {
                    cvCritical() << "Response event signaled but no response data";
                    return false;
                }
                // Rounded up, so the wait never ends before the deadline.
                waitMs = static_cast<uint32_t>(
                    std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
        }
    } catch (const bip::interprocess_exception &e) {
        cvCritical() << "IPC error during request:" << e.what();
        return false;
    }
}

TensorAllocation CorvaneIPCClient::allocateRequestTensor(uint64_t byteCount)
{
    TensorAllocation result = reserve(requestOffset, kRequestAreaSize, byteCount);
    if (!result.ok) {
        cvCritical() << "Request tensor area exhausted";
        return result;
    }
    int error = 0;
    if (poolBase &&
        !backArea(*poolSegment, poolBase, reservedRequestBytes, result.offset, byteCount, &error)) {
        requestOffset = result.offset;
        result.ok = false;
        cvCritical() << "Shared memory is full: cannot reserve" << byteCount
                     << "bytes for the request tensor:" << std::strerror(error);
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
    // An allocation this client did not make may name bytes nobody has backed yet.
    int error = 0;
    if (!backArea(*poolSegment, poolBase, reservedRequestBytes, allocation.offset, bytes, &error)) {
        cvCritical() << "Shared memory is full: cannot reserve" << bytes
                     << "bytes for the request tensor:" << std::strerror(error);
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
    // Even reading a page the runner never backed would fault when /dev/shm is full.
    int error = 0;
    if (!backArea(*poolSegment, poolBase + kResponseAreaOffset, reservedResponseBytes,
                  allocation.offset, bytes, &error)) {
        cvCritical() << "Shared memory is full: cannot reserve" << bytes
                     << "bytes for the response tensor:" << std::strerror(error);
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
