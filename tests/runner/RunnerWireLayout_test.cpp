// A real runner's session objects read and written as raw bytes of /dev/shm, the way a host in
// another language sees them: where the control block and the tensor pool lie in their
// segments, the control block's fields, the events' futex word and waiter count, the names in
// /dev/shm and what the last holder does. Every position here is written out as a number, not
// taken from the channel's headers, so that a Boost upgrade or a refactor that moves anything
// a host relies on fails here.

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <QDateTime>

#include <gtest/gtest.h>

#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Corvane.pb.h"
#include "RunnerTestSupport.h"

using runnertest::kPatienceMs;
using runnertest::RunnerProcess;
using runnertest::uniqueSessionId;

namespace {

// Positions a host of its own uses, in bytes from the start of each object in /dev/shm.
constexpr std::size_t kControlSegmentBytes = 65536;
constexpr std::size_t kPoolSegmentBytes = 134217728;
constexpr std::size_t kEventBytes = 8;
constexpr std::size_t kObjectAt = 280;  // "ControlBlock" and "TensorPool" in their segments
constexpr std::size_t kMagicAt = kObjectAt + 0;
constexpr std::size_t kVersionAt = kObjectAt + 4;
constexpr std::size_t kHeaderSizeAt = kObjectAt + 12;
constexpr std::size_t kBlockSizeAt = kObjectAt + 16;
constexpr std::size_t kMutexAt = kObjectAt + 20;
constexpr std::size_t kRequestReadyAt = kObjectAt + 24;
constexpr std::size_t kResponseReadyAt = kObjectAt + 25;
constexpr std::size_t kShutdownFlagAt = kObjectAt + 26;
constexpr std::size_t kHeartbeatAt = kObjectAt + 32;
constexpr std::size_t kMessageSizeAt = kObjectAt + 40;
constexpr std::size_t kMessageBufferAt = kObjectAt + 44;
constexpr std::size_t kControlBlockBytes = 61488;
constexpr std::size_t kTensorPoolBytes = 134216704;
constexpr std::size_t kResponseAreaAt = kObjectAt + 67108864;
constexpr std::size_t kLastRequestFloatAt = 67108860;  // from the start of the request area
constexpr std::size_t kEventWordAt = 0;
constexpr std::size_t kEventWaitersAt = 4;

// The session's objects as /dev/shm names them: segments take the identifier unchanged, the
// events escape "\" as "%5C" and "%" as "%25".
std::string eventSuffix(const QString &sessionId)
{
    std::string out;
    for (const char c : sessionId.toStdString()) {
        out += c == '%' ? std::string("%25") : c == '\\' ? std::string("%5C") : std::string(1, c);
    }
    return out;
}

std::array<std::string, 4> objectFiles(const QString &sessionId)
{
    const std::string id = sessionId.toStdString();
    return {"/dev/shm/ZUV_Corvane_Ctrl_" + id, "/dev/shm/ZUV_Corvane_Pool_" + id,
            "/dev/shm/Global%5CZUV_Dravik_ReqReady_" + eventSuffix(sessionId),
            "/dev/shm/Global%5CZUV_Dravik_RespReady_" + eventSuffix(sessionId)};
}

int64_t nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// One object of /dev/shm opened as a host of its own does: checked to be ours alone, marked
// with a shared flock, mapped whole.
class RawObject
{
public:
    RawObject() = default;
    ~RawObject() { close(); }
    RawObject(const RawObject &) = delete;
    RawObject &operator=(const RawObject &) = delete;

    // Empty when opened and mapped with `size` bytes; otherwise why not (the caller may retry).
    // Without `mark`, opened as a careless host would: no shared lock.
    std::string open(const std::string &file, std::size_t size, bool mark = true)
    {
        close();
        m_fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) {
            return file + ": " + std::strerror(errno);
        }
        struct stat st
        {
        };
        if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 077) != 0) {
            close();
            return file + ": not ours alone";
        }
        if ((mark && ::flock(m_fd, LOCK_SH) != 0) || ::fstat(m_fd, &st) != 0 || st.st_nlink == 0 ||
            static_cast<std::size_t>(st.st_size) != size) {
            close();
            return file + ": removed meanwhile or not at its full size yet";
        }
        void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        if (p == MAP_FAILED) {
            close();
            return file + ": mmap failed";
        }
        m_bytes = static_cast<unsigned char *>(p);
        m_size = size;
        return {};
    }

    void close()
    {
        if (m_bytes) {
            ::munmap(m_bytes, m_size);
            m_bytes = nullptr;
        }
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    int fd() const { return m_fd; }
    unsigned char *at(std::size_t offset) const { return m_bytes + offset; }

    template <typename T>
    T read(std::size_t offset) const
    {
        T value;
        std::memcpy(&value, m_bytes + offset, sizeof value);
        return value;
    }

    std::atomic_ref<uint32_t> word(std::size_t offset) const
    {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(m_bytes + offset));
    }
    std::atomic_ref<unsigned char> byte(std::size_t offset) const
    {
        return std::atomic_ref<unsigned char>(m_bytes[offset]);
    }
    std::atomic_ref<int64_t> int64(std::size_t offset) const
    {
        return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t *>(m_bytes + offset));
    }

private:
    int m_fd = -1;
    unsigned char *m_bytes = nullptr;
    std::size_t m_size = 0;
};

// The four objects of a running session, opened by the readiness rule: the control segment
// at its full size with a heartbeat, then the rest.
struct RawSession
{
    RawObject control;
    RawObject pool;
    RawObject requestEvent;
    RawObject responseEvent;

    ::testing::AssertionResult open(const QString &sessionId, RunnerProcess &runner,
                                    bool mark = true)
    {
        const auto files = objectFiles(sessionId);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        std::string why;
        for (;;) {
            why = control.open(files[0], kControlSegmentBytes, mark);
            if (why.empty() && control.int64(kHeartbeatAt).load() != 0) {
                break;
            }
            if (why.empty()) {
                why = "the heartbeat is still 0";
            }
            if (runner.waitForExit(0) || std::chrono::steady_clock::now() > deadline) {
                return ::testing::AssertionFailure() << "the session never became ready: " << why;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Ready: the other three exist at their full size.
        for (auto [object, file, size] : {std::tuple{&pool, files[1], kPoolSegmentBytes},
                                          std::tuple{&requestEvent, files[2], kEventBytes},
                                          std::tuple{&responseEvent, files[3], kEventBytes}}) {
            if (std::string failed = object->open(file, size, mark); !failed.empty()) {
                return ::testing::AssertionFailure() << "after the heartbeat: " << failed;
            }
        }
        return ::testing::AssertionSuccess();
    }

    void close()
    {
        control.close();
        pool.close();
        requestEvent.close();
        responseEvent.close();
    }

    // The control block's mutex: a compare-and-swap of the word from 0 to 1 and back.
    bool lock(std::chrono::milliseconds limit = std::chrono::milliseconds(1000))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            uint32_t expected = 0;
            if (control.word(kMutexAt).compare_exchange_strong(expected, 1)) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
    }
    void unlock()
    {
        uint32_t expected = 1;
        control.word(kMutexAt).compare_exchange_strong(expected, 0);
    }

    // Writes the request and raises requestReady; the caller holds the mutex.
    void postLocked(const std::string &bytes)
    {
        const uint32_t size = static_cast<uint32_t>(bytes.size());
        std::memcpy(control.at(kMessageSizeAt), &size, sizeof size);
        std::memcpy(control.at(kMessageBufferAt), bytes.data(), bytes.size());
        control.byte(kResponseReadyAt).store(0);
        control.byte(kRequestReadyAt).store(1);
    }

    // The reply, when responseReady is 1; taken (the flag cleared) under the mutex.
    std::optional<std::string> takeReply()
    {
        if (!lock()) {
            return std::nullopt;
        }
        std::optional<std::string> reply;
        if (control.byte(kResponseReadyAt).load() == 1) {
            const auto size = control.read<uint32_t>(kMessageSizeAt);
            if (size <= 61440) {
                reply.emplace(reinterpret_cast<const char *>(control.at(kMessageBufferAt)), size);
            }
            control.byte(kResponseReadyAt).store(0);
        }
        unlock();
        return reply;
    }
};

// Waits on an event as the guide's recipe has it: take 1 -> 0, else count yourself, sleep on
// the futex word, uncount. True when signalled, false at the deadline.
bool waitOnEvent(const RawObject &event, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        uint32_t expected = 1;
        if (event.word(kEventWordAt).compare_exchange_strong(expected, 0)) {
            return true;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) {
            return false;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec relative{static_cast<time_t>(ns / 1'000'000'000),
                                static_cast<long>(ns % 1'000'000'000)};
        event.word(kEventWaitersAt).fetch_add(1);
        ::syscall(SYS_futex, event.at(kEventWordAt), FUTEX_WAIT, 0, &relative, nullptr, 0);
        event.word(kEventWaitersAt).fetch_sub(1);
    }
}

// A session identifier with both characters the event names escape.
QString escapedSessionId()
{
    return uniqueSessionId() + QStringLiteral("-p%c\\b");
}

class RunnerWireLayout : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sessionId = escapedSessionId();
        runner = runnertest::startRunner({QStringLiteral("--session-id"), sessionId});
        ASSERT_TRUE(runner);
        ASSERT_TRUE(raw.open(sessionId, *runner));
    }

    QString sessionId;
    std::unique_ptr<RunnerProcess> runner;
    RawSession raw;
};

TEST_F(RunnerWireLayout, BlockAndPoolLieAtByte280OfTheirSegments)
{
    // Boost's "segment built" word, then the control block's header and fresh fields.
    EXPECT_EQ(raw.control.read<uint32_t>(0), 2u);
    EXPECT_EQ(raw.pool.read<uint32_t>(0), 2u);
    EXPECT_EQ(raw.control.read<uint32_t>(kMagicAt), 0x5A555620u);
    EXPECT_EQ((raw.control.read<std::array<uint16_t, 4>>(kVersionAt)),
              (std::array<uint16_t, 4>{1, 0, 0, 0}));
    EXPECT_EQ(raw.control.read<uint32_t>(kHeaderSizeAt), 20u);
    EXPECT_EQ(raw.control.read<uint32_t>(kBlockSizeAt), kControlBlockBytes);
    EXPECT_EQ(raw.control.read<uint32_t>(kMutexAt), 0u);
    EXPECT_EQ(raw.control.read<uint8_t>(kRequestReadyAt), 0);
    EXPECT_EQ(raw.control.read<uint8_t>(kResponseReadyAt), 0);
    EXPECT_EQ(raw.control.read<uint8_t>(kShutdownFlagAt), 0);
    EXPECT_EQ(raw.control.read<uint32_t>(kMessageSizeAt), 0u);
    // The runner stores the wall-clock time in ms; generous bounds, only the unit and the
    // place are checked.
    const int64_t age = nowMs() - raw.control.int64(kHeartbeatAt).load();
    EXPECT_GE(age, -1000);
    EXPECT_LT(age, 15000);
    // Boost records each object's name right behind it, so this also pins the objects' sizes.
    EXPECT_EQ(std::memcmp(raw.control.at(kObjectAt + kControlBlockBytes), "ControlBlock", 12), 0);
    EXPECT_EQ(std::memcmp(raw.pool.at(kObjectAt + kTensorPoolBytes), "TensorPool", 10), 0);

    // Both events start not signalled, nobody waiting.
    for (const RawObject *event : {&raw.requestEvent, &raw.responseEvent}) {
        EXPECT_EQ(event->read<uint32_t>(kEventWordAt), 0u);
        EXPECT_EQ(event->read<uint32_t>(kEventWaitersAt), 0u);
    }

    // The pool is zeros, so its place is shown by the C++ end, which finds "TensorPool" by
    // name: what it writes at the start and at the last float of the request area lies at
    // byte 280 and 280 + 67108860.
    corvane::CorvaneIPCClient client;
    ASSERT_TRUE(client.connect(sessionId, nullptr));
    const float first[2] = {1.25f, -7.5f};
    const corvane::TensorAllocation head = client.allocateRequestTensor(sizeof first);
    client.writeRequestTensor(head, first, 2);
    ASSERT_TRUE(head.ok);
    ASSERT_EQ(head.offset, 0u);
    // Made by hand rather than reserved, so that only these four bytes get backed.
    const float last = 42.0f;
    const corvane::TensorAllocation tail{kLastRequestFloatAt, sizeof last, true};
    client.writeRequestTensor(tail, &last, 1);
    EXPECT_EQ(raw.pool.read<float>(kObjectAt), 1.25f);
    EXPECT_EQ(raw.pool.read<float>(kObjectAt + 4), -7.5f);
    EXPECT_EQ(raw.pool.read<float>(kObjectAt + kLastRequestFloatAt), 42.0f);
    client.disconnect();

    raw.control.byte(kShutdownFlagAt).store(1);
    EXPECT_EQ(runner->waitForExit(kPatienceMs), 0);
}

TEST_F(RunnerWireLayout, RawHostExchangesThroughTheStatedBytesAlone)
{
    // An estimator run (the test model: f0 = mel * 2 + 0.5) with the input written at byte 280
    // of the pool segment, backed first as a host must.
    const float mel[4] = {0.0f, 1.0f, -2.0f, 3.5f};
    ASSERT_EQ(::posix_fallocate(raw.pool.fd(), kObjectAt, sizeof mel), 0);
    std::memcpy(raw.pool.at(kObjectAt), mel, sizeof mel);
    corvane::CorvaneMessage request;
    corvane::InferenceRequest *inference = request.mutable_inference_request();
    inference->set_request_id(41);
    inference->set_method(corvane::INFERENCE_MEL2PITCH);
    corvane::TensorRef *input = inference->add_inputs()->mutable_tensor();
    input->set_offset(0);
    input->set_byte_size(sizeof mel);
    input->add_shape(1);
    input->add_shape(4);

    // Posted while the mutex is held, so the runner cannot answer before the waiter sleeps:
    // only a runner that reads the waiter count at byte 4 and wakes the word at byte 0 ends
    // the wait before its limit.
    ASSERT_TRUE(raw.lock());
    raw.postLocked(request.SerializeAsString());
    auto waited = std::async(std::launch::async, [&] {
        return waitOnEvent(raw.responseEvent, std::chrono::milliseconds(kPatienceMs));
    });
    const auto counted = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (raw.responseEvent.word(kEventWaitersAt).load() == 0 &&
           std::chrono::steady_clock::now() < counted) {
        std::this_thread::yield();
    }
    raw.unlock();
    ASSERT_TRUE(waited.get()) << "the runner's reply did not wake a counted waiter";
    EXPECT_EQ(raw.responseEvent.word(kEventWordAt).load(), 0u);
    EXPECT_EQ(raw.responseEvent.word(kEventWaitersAt).load(), 0u);

    const auto replyBytes = raw.takeReply();
    ASSERT_TRUE(replyBytes);
    corvane::CorvaneMessage reply;
    ASSERT_TRUE(reply.ParseFromString(*replyBytes));
    ASSERT_TRUE(reply.has_inference_response());
    const corvane::InferenceResponse &f0 = reply.inference_response();
    EXPECT_EQ(f0.request_id(), 41u);
    ASSERT_TRUE(f0.success()) << f0.error_message();
    ASSERT_EQ(f0.output().byte_size(), sizeof mel);
    float out[4];
    std::memcpy(out, raw.pool.at(kResponseAreaAt + f0.output().offset()), sizeof out);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0.5f, 2.5f, -3.5f, 7.5f}));

    // A reply nobody waits for leaves the word at 1: the event stays signalled.
    corvane::CorvaneMessage heartbeat;
    heartbeat.mutable_control_request()->set_request_id(42);
    heartbeat.mutable_control_request()->set_command(corvane::CONTROL_HEARTBEAT);
    ASSERT_TRUE(raw.lock());
    raw.postLocked(heartbeat.SerializeAsString());
    raw.unlock();
    std::optional<std::string> second;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!(second = raw.takeReply()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(second);
    ASSERT_TRUE(reply.ParseFromString(*second));
    EXPECT_EQ(reply.control_response().request_id(), 42u);
    EXPECT_EQ(raw.responseEvent.word(kEventWordAt).load(), 1u);
    EXPECT_EQ(raw.responseEvent.word(kEventWaitersAt).load(), 0u);

    raw.control.byte(kShutdownFlagAt).store(1);
    EXPECT_EQ(runner->waitForExit(kPatienceMs), 0);
}

// How a runner ends, and whether the host marks the objects it holds.
struct EndingCase
{
    const char *name;
    bool hostMarks;
    bool bySignal;  // SIGTERM, else the shutdown flag
    int exitCode;   // as RunnerProcess reports it
    int namesLeft;  // after the runner has ended, while the host still maps the objects
};

class RunnerNamesUnderAHost : public ::testing::TestWithParam<EndingCase>
{
};

TEST_P(RunnerNamesUnderAHost, StayWhileMarkedAndGoWithTheLastHolder)
{
    const EndingCase &c = GetParam();
    const QString sessionId = escapedSessionId();
    auto runner = runnertest::startRunner({QStringLiteral("--session-id"), sessionId});
    ASSERT_TRUE(runner);
    RawSession raw;
    ASSERT_TRUE(raw.open(sessionId, *runner, c.hostMarks));

    if (c.bySignal) {
        runner->sendSignal(SIGTERM);
    } else {
        raw.control.byte(kShutdownFlagAt).store(1);
    }
    ASSERT_EQ(runner->waitForExit(kPatienceMs), c.exitCode);
    EXPECT_EQ(runnertest::sessionNamesPresent(sessionId).size(), c.namesLeft);

    // Leaving as the last holder: drop the marks, then each name whose exclusive lock can be
    // had goes.
    raw.close();
    for (const std::string &file : objectFiles(sessionId)) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            EXPECT_EQ(c.namesLeft, 0) << file << " is gone although it was held";
            continue;
        }
        struct stat st
        {
        };
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << file << " is still held";
        EXPECT_EQ(::fstat(fd, &st), 0);
        EXPECT_NE(st.st_nlink, 0u);
        EXPECT_EQ(::unlink(file.c_str()), 0) << file;
        ::close(fd);
    }
    EXPECT_TRUE(runnertest::sessionNamesPresent(sessionId).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RunnerNamesUnderAHost,
    ::testing::Values(EndingCase{"ShutdownFlagWhileMarked", true, false, 0, 4},
                      EndingCase{"TerminationSignalWhileMarked", true, true, 128 + SIGTERM, 4},
                      // Nothing tells the runner the host is there: it removes the names.
                      EndingCase{"ShutdownFlagWithoutMarks", false, false, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
