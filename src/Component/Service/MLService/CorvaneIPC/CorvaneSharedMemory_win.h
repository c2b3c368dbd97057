#pragma once

// One session's channel between the host and Corvane: the control block and the tensor pool in
// two named shared-memory segments, and two named auto-reset events. Everything declared in the
// layout section is seen by both processes at once and is a wire format.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

#include <boost/interprocess/sync/spin/mutex.hpp>

#include "Component/Service/MLService/CorvaneIPC/AbiVersion.h"

namespace platform {
class NamedEvent;
class ProcessHandle;
class SharedMemorySegment;
}  // namespace platform

namespace corvane {

// ---- Layout -------------------------------------------------------------------------------

inline constexpr uint32_t kControlBlockMagic = 0x5A555620;
inline constexpr std::size_t kControlSegmentSize = 65536;
inline constexpr std::size_t kPoolSegmentSize = 134217728;
inline constexpr std::size_t kTensorPoolSize = 134216704;
inline constexpr uint32_t kMessageBufferSize = 61440;
inline constexpr uint64_t kRequestAreaSize = 67108864;
inline constexpr uint64_t kResponseAreaOffset = 67108864;
inline constexpr uint64_t kResponseAreaSize = 67107840;
// The runner counts as alive while its heartbeat is younger than this.
inline constexpr int64_t kHeartbeatAliveMs = 15000;
// The longest either end waits for the control block's mutex. The word records no owner, so a
// peer that died holding it would otherwise block this end forever; every legitimate holder
// keeps it for a copy of at most one message buffer.
inline constexpr int kControlBlockLockLimitMs = 1000;

// The first 20 bytes of the control block; little-endian.
struct ControlBlockHeader
{
    uint32_t magic = kControlBlockMagic;
    AbiVersion abiVersion = kCorvaneAbiVersion;
    uint32_t headerSize = 20;
    uint32_t blockSize = 0;  // 61488 once part of a ControlBlock
};

// The object "ControlBlock" of the control segment. The flags and the heartbeat are stored with
// release and read with acquire ordering; the mutex guards messageSize, messageBuffer and every
// change of requestReady and responseReady. shutdownFlag is written by the host alone.
struct ControlBlock
{
    ControlBlockHeader header;
    // Boost's spin form: one 32-bit word, 0 free, 1 held, taken and released by compare-and-swap.
    boost::interprocess::ipcdetail::spin_mutex mutex;
    std::atomic<bool> requestReady{false};
    std::atomic<bool> responseReady{false};
    std::atomic<bool> shutdownFlag{false};
    std::atomic<int64_t> heartbeatMs{0};              // ms since the epoch
    uint32_t messageSize = 0;                         // valid bytes at the start of messageBuffer
    unsigned char messageBuffer[kMessageBufferSize];  // not written by the construction

    ControlBlock();
};

static_assert(sizeof(ControlBlockHeader) == 20);
static_assert(offsetof(ControlBlockHeader, abiVersion) == 4);
static_assert(offsetof(ControlBlockHeader, headerSize) == 12);
static_assert(offsetof(ControlBlockHeader, blockSize) == 16);
static_assert(sizeof(boost::interprocess::ipcdetail::spin_mutex) == 4);
static_assert(std::atomic<bool>::is_always_lock_free && sizeof(std::atomic<bool>) == 1);
static_assert(std::atomic<int64_t>::is_always_lock_free && sizeof(std::atomic<int64_t>) == 8);
static_assert(offsetof(ControlBlock, mutex) == 20);
static_assert(offsetof(ControlBlock, requestReady) == 24);
static_assert(offsetof(ControlBlock, responseReady) == 25);
static_assert(offsetof(ControlBlock, shutdownFlag) == 26);
static_assert(offsetof(ControlBlock, heartbeatMs) == 32);
static_assert(offsetof(ControlBlock, messageSize) == 40);
static_assert(offsetof(ControlBlock, messageBuffer) == 44);
static_assert(offsetof(ControlBlock, messageBuffer) + kMessageBufferSize == 61484);
static_assert(sizeof(ControlBlock) == 61488);
static_assert(kResponseAreaOffset + kResponseAreaSize == kTensorPoolSize);

// The result of reserving bytes in a tensor area.
struct TensorAllocation
{
    uint64_t offset = 0;  // from the start of the area; on failure the area's current offset
    uint64_t size = 0;    // the bytes asked for, also on failure
    bool ok = false;
};

// Names of a session's objects; the identifier is appended unchanged (as UTF-8 where narrow).
std::string controlSegmentName(const QString &sessionId);
std::string poolSegmentName(const QString &sessionId);
QString requestEventName(const QString &sessionId);
QString responseEventName(const QString &sessionId);
// The OS names of a session's four objects (control segment, pool segment, request event,
// response event), as the platform layer names them in /dev/shm; with an empty identifier, the
// prefixes that every session's names begin with.
std::vector<std::string> sessionObjectOsNames(const QString &sessionId);

// The longest session identifier whose four names the OS can take, in bytes of the identifier
// as the names encode it (UTF-8; each backslash or "%" counts three): 225.
std::size_t sessionIdByteLimit();
// The identifier's length in those bytes.
std::size_t sessionIdEncodedBytes(const QString &sessionId);

// ---- Corvane's end ------------------------------------------------------------------------

// Creates a session's segments, control block, tensor pool and events, takes requests and posts
// responses. Used by one thread. Every failure is a false or empty result with a critical log
// line; Boost.Interprocess exceptions are caught in create, waitForRequest and sendResponse.
// Created exactly when controlBlock, poolBase and both events are set.
class CorvaneIPCServer
{
public:
    CorvaneIPCServer();
    ~CorvaneIPCServer();
    CorvaneIPCServer(const CorvaneIPCServer &) = delete;
    CorvaneIPCServer &operator=(const CorvaneIPCServer &) = delete;

    // Creates the channel of `sessionId` (closing an open one first). Fails while another live
    // process holds that session's segments; a dead session's leftovers are removed first.
    bool create(const QString &sessionId);
    // Releases everything and removes the names nobody else holds. Any number of times.
    void close();
    bool isCreated() const;

    // Takes the posted request into `out` (changed only on true). timeoutMs: 0 does not wait
    // for the event, negative waits without limit. False on timeout, shutdown flag (the request
    // stays posted), a signal without a request, or failure.
    bool waitForRequest(QByteArray &out, int timeoutMs);
    // Posts a response of at most 61440 bytes and signals the response event. While a request
    // is posted and not yet taken (the host gave up on the one this answers and sent another),
    // nothing is written or signalled: false without a log line, and *requestWaiting (when
    // given) true; it is false after every other outcome.
    bool sendResponse(const QByteArray &data, bool *requestWaiting = nullptr);

    // Reserves bytes in the response area (from offset 0 again after each waitForRequest) and
    // has /dev/shm back them; not ok when the area or /dev/shm is full (a critical line each).
    TensorAllocation allocateResponseTensor(uint64_t byteCount);
    // The bytes at `offset` of the request/response area, or null when the range leaves the
    // area, no pool is mapped, or /dev/shm cannot back the range.
    unsigned char *requestTensorData(uint64_t offset, uint64_t byteCount) const;
    unsigned char *responseTensorData(uint64_t offset, uint64_t byteCount) const;

    bool isShutdownRequested() const;
    void updateHeartbeat();

    // The client's version after a compatible handshake; the channel itself never reads it.
    AbiVersion peerVersion;

private:
    QString sessionId;
    std::unique_ptr<platform::SharedMemorySegment> controlSegment;
    std::unique_ptr<platform::SharedMemorySegment> poolSegment;
    ControlBlock *controlBlock = nullptr;
    unsigned char *poolBase = nullptr;
    uint64_t responseOffset = 0;
    std::unique_ptr<platform::NamedEvent> requestEvent;
    std::unique_ptr<platform::NamedEvent> responseEvent;
    // How many bytes from the start of each pool area this end knows to be backed by /dev/shm
    // (see SharedMemorySegment::reserve); the getters back what they hand out.
    mutable uint64_t reservedRequestBytes = 0;
    mutable uint64_t reservedResponseBytes = 0;
};

// ---- The host's end -----------------------------------------------------------------------

// Opens the channel Corvane created, posts requests and waits for their responses or for the
// end of the runner's process. Used by one thread at a time. Never creates names; it removes
// them only as the last holder of a channel the runner has already released.
// Connected exactly when controlBlock, poolBase and both events are set.
class CorvaneIPCClient
{
public:
    CorvaneIPCClient();
    ~CorvaneIPCClient();
    CorvaneIPCClient(const CorvaneIPCClient &) = delete;
    CorvaneIPCClient &operator=(const CorvaneIPCClient &) = delete;

    // `runnerProcess` (may be null) is not owned: the caller keeps it valid while connected.
    bool connect(const QString &sessionId, const platform::ProcessHandle *runnerProcess);
    void disconnect();
    bool isConnected() const;

    // Posts `request` (at most 61440 bytes) and waits up to timeoutMs, taken as an unsigned
    // 32-bit count of milliseconds (-1: no limit), for the response event or the runner's end.
    // `response` is changed only on true; a posted request stays posted on false. A signal that
    // finds no reply (left by an earlier request's late reply) ends the wait only when no time
    // is left.
    bool sendRequest(const QByteArray &request, QByteArray &response, int timeoutMs);

    // Reserves bytes in the request area (from offset 0 again after each sendRequest) and has
    // /dev/shm back them; not ok when the area or /dev/shm is full (a critical line each).
    TensorAllocation allocateRequestTensor(uint64_t byteCount);
    // Copy elementCount floats into / out of the pool at the allocation. Nothing is copied
    // when not connected, when the allocation is not ok, or (with a critical line) when the
    // bytes would leave the allocation or its area or /dev/shm cannot back them.
    void writeRequestTensor(const TensorAllocation &allocation, const float *data,
                            uint64_t elementCount);
    void readResponseTensor(const TensorAllocation &allocation, float *data, uint64_t elementCount);

    // The server's version from the block header; empty when not connected or the magic differs.
    std::optional<AbiVersion> getServerVersion() const;
    // True while the heartbeat is younger than 15000 ms (0 and future heartbeats are not).
    bool isServerAlive() const;
    void updateHeartbeat();

private:
    QString sessionId;
    std::unique_ptr<platform::SharedMemorySegment> controlSegment;
    std::unique_ptr<platform::SharedMemorySegment> poolSegment;
    ControlBlock *controlBlock = nullptr;
    unsigned char *poolBase = nullptr;
    uint64_t requestOffset = 0;
    std::unique_ptr<platform::NamedEvent> requestEvent;
    std::unique_ptr<platform::NamedEvent> responseEvent;
    const platform::ProcessHandle *runnerProcess = nullptr;
    // As on the server: the bytes of each area this end knows to be backed.
    uint64_t reservedRequestBytes = 0;
    uint64_t reservedResponseBytes = 0;
};

}  // namespace corvane
