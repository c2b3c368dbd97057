/*
 * Drives a CorvaneIPCServer and a CorvaneIPCClient against each other through real shared-memory
 * segments and named events, with a third mapping of the control block (BlockView) that reads or
 * alters the shared fields as another process would. A session starts with server.create(id);
 * client.connect(id) then opens what create made, and close removes the names again, the order
 * ChannelTest's SetUp follows. Logged lines are captured and compared whole, each expected line
 * carrying the implementation source line that a quoted snippet finds, so moving or rewording a
 * message changes what is expected.
 */
#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <QDateTime>

#include <gtest/gtest.h>

#include "Foundation/Platform/NamedEvent.h"
#include "Foundation/Platform/SharedMemorySegment.h"
#include "Foundation/Platform/ShmName.h"
#include "Foundation/Platform/ShmUnlinkList.h"
#include "LogCapture.h"
#include "ShmTestSupport.h"

using corvane::ControlBlock;
using corvane::CorvaneIPCClient;
using corvane::CorvaneIPCServer;
using corvane::TensorAllocation;
using testsupport::expectedLine;
using testsupport::LogCapture;
using testsupport::sourceLineOf;

namespace {

// First field of every expected log line, before the qualified function name and the source line.
const QString kTag = QStringLiteral("CorvaneSharedMemory_win");

// Expected text of one server log line: the tag, the qualified method name, the source line that
// sourceLineOf finds for `needle` in the implementation file, and the message itself.
QString serverLine(const char *function, const QString &needle, const QString &parts)
{
    return expectedLine(kTag, QStringLiteral("corvane::CorvaneIPCServer::") + function,
                        sourceLineOf(CORVANE_SHARED_MEMORY_SOURCE, needle), parts);
}

QString clientLine(const char *function, const QString &needle, const QString &parts)
{
    return expectedLine(kTag, QStringLiteral("corvane::CorvaneIPCClient::") + function,
                        sourceLineOf(CORVANE_SHARED_MEMORY_SOURCE, needle), parts);
}

// Process id plus a per-process counter, e.g. "unit4242_0" then "unit4242_1", so tests in one
// process and test processes running side by side do not share segment or event names.
QString uniqueSession()
{
    static int counter = 0;
    return QStringLiteral("unit%1_%2").arg(::getpid()).arg(counter++);
}

// A third mapping of a session's control block, as another process would see it.
struct BlockView
{
    // segment is declared before block, so it is opened first; block's initializer depends on that
    // order. block is the lookup's first result, a pointer that SetUp requires to be non-null.
    explicit BlockView(const QString &id)
        : segment(platform::SharedMemorySegment::open(corvane::controlSegmentName(id))),
          block(segment->memory().find<ControlBlock>("ControlBlock").first)
    {
    }
    std::unique_ptr<platform::SharedMemorySegment> segment;
    ControlBlock *block;
};

TEST(ControlBlockLayout, FreshBlockHoldsTheInitialValuesAndLeavesTheBufferAlone)
{
    // Static and aligned so placement new gets correctly aligned storage; the 0xAB fill shows
    // which bytes the constructor writes and which it leaves as they were.
    alignas(ControlBlock) static unsigned char raw[sizeof(ControlBlock)];
    std::memset(raw, 0xAB, sizeof raw);
    new (raw) ControlBlock;
    const unsigned char header[] = {0x20, 0x56, 0x55, 0x5A, 1, 0, 0,    0,    0, 0,
                                    0,    0,    20,   0,    0, 0, 0x30, 0xF0, 0, 0};
    // The first 20 bytes, the whole header, must match this table byte for byte.
    EXPECT_EQ(std::memcmp(raw, header, sizeof header), 0);
    const unsigned char zeros[24] = {};
    EXPECT_EQ(std::memcmp(raw + 20, zeros, 7), 0);   // mutex word and the three flags
    EXPECT_EQ(std::memcmp(raw + 32, zeros, 12), 0);  // heartbeat and message size
    // The message buffer starts at byte 44 and still holds the fill at its first and last byte, so
    // constructing a block does not write its buffer.
    EXPECT_EQ(raw[44], 0xAB);
    EXPECT_EQ(raw[44 + corvane::kMessageBufferSize - 1], 0xAB);
    // A header made on its own has block size 0, so the block size seen in a created block
    // (CreatedBlockReadsAsAliveWithVersionOneZeroZero) comes from building a whole ControlBlock,
    // not from the header's default.
    EXPECT_EQ(corvane::ControlBlockHeader().blockSize, 0u);
}

struct NameCase
{
    QString id;
    const char *control;
    const char *pool;
    QString request;
    QString response;
};

class ChannelNames : public ::testing::TestWithParam<NameCase>
{
};

// Each name is a fixed prefix followed by the identifier exactly as given, with no escaping or
// checks; the control and pool names are byte strings compared with literals, the event names
// QStrings.
TEST_P(ChannelNames, AppendTheIdentifierUnchanged)
{
    const NameCase &c = GetParam();
    EXPECT_EQ(corvane::controlSegmentName(c.id), c.control);
    EXPECT_EQ(corvane::poolSegmentName(c.id), c.pool);
    EXPECT_EQ(corvane::requestEventName(c.id), c.request);
    EXPECT_EQ(corvane::responseEventName(c.id), c.response);
}

// Rows cover an ordinary id, an empty one that leaves the bare prefix, one given as raw UTF-8
// bytes, and one containing "../", which is kept verbatim including the slash.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelNames,
    ::testing::Values(
        NameCase{"abc", "ZUV_Corvane_Ctrl_abc", "ZUV_Corvane_Pool_abc",
                 "Global\\ZUV_Dravik_ReqReady_abc", "Global\\ZUV_Dravik_RespReady_abc"},
        NameCase{"", "ZUV_Corvane_Ctrl_", "ZUV_Corvane_Pool_", "Global\\ZUV_Dravik_ReqReady_",
                 "Global\\ZUV_Dravik_RespReady_"},
        NameCase{QString::fromUtf8("\xC3\xA9\xE6\x97\xA5"), "ZUV_Corvane_Ctrl_\xC3\xA9\xE6\x97\xA5",
                 "ZUV_Corvane_Pool_\xC3\xA9\xE6\x97\xA5",
                 QString::fromUtf8("Global\\ZUV_Dravik_ReqReady_\xC3\xA9\xE6\x97\xA5"),
                 QString::fromUtf8("Global\\ZUV_Dravik_RespReady_\xC3\xA9\xE6\x97\xA5")},
        NameCase{"../x", "ZUV_Corvane_Ctrl_../x", "ZUV_Corvane_Pool_../x",
                 "Global\\ZUV_Dravik_ReqReady_../x", "Global\\ZUV_Dravik_RespReady_../x"}));

// Reservations in one area, each with its expected offset and outcome.
struct ReserveCase
{
    const char *name;
    // true: the client's request area; false: the server's response area.
    bool requestArea;
    std::vector<std::array<uint64_t, 3>> steps;  // byteCount, expected offset, expected ok
};

void PrintTo(const ReserveCase &c, std::ostream *os)
{
    *os << c.name;
}

class BumpReservation : public ::testing::TestWithParam<ReserveCase>
{
};

// Neither end is created or connected here, so only the offset arithmetic is exercised. A step
// that does not fit reports the offset it would have used, still echoes the requested size, and
// leaves the offset where it was.
TEST_P(BumpReservation, ReservesUpToTheCapacityAndNoFurther)
{
    const ReserveCase &c = GetParam();
    CorvaneIPCServer server;
    CorvaneIPCClient client;
    LogCapture log;
    int failures = 0;
    for (const auto &step : c.steps) {
        const TensorAllocation a = c.requestArea ? client.allocateRequestTensor(step[0])
                                                 : server.allocateResponseTensor(step[0]);
        EXPECT_EQ(a.offset, step[1]);
        EXPECT_EQ(a.size, step[0]);
        EXPECT_EQ(a.ok, step[2] != 0);
        // Counts refused steps; exactly one "exhausted" line is expected per refusal and none for
        // steps that fit.
        failures += step[2] == 0;
    }
    const QString exhausted =
        c.requestArea ? clientLine("allocateRequestTensor", "\"Request tensor area exhausted\"",
                                   "Request tensor area exhausted")
                      : serverLine("allocateResponseTensor", "\"Response tensor area exhausted\"",
                                   "Response tensor area exhausted");
    // QList(failures, exhausted) is a list of `failures` copies of the same line.
    EXPECT_EQ(log.texts(), QStringList(QList<QString>(failures, exhausted)));
}

constexpr uint64_t kReq = corvane::kRequestAreaSize;
constexpr uint64_t kResp = corvane::kResponseAreaSize;

// Traces: in RequestAreaExactlyFull, kReq - 4 bytes at 0 then 4 at kReq - 4 fill the area, 1 more
// byte is refused at kReq, yet 0 bytes still fit at kReq. In HugeCountDoesNotWrap, 100 +
// UINT64_MAX would wrap past zero in 64-bit arithmetic, but it is refused at 100 and the next byte
// still goes to 100. The last argument names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, BumpReservation,
    ::testing::Values(
        ReserveCase{"RequestAreaExactlyFull",
                    true,
                    {{kReq - 4, 0, 1}, {4, kReq - 4, 1}, {1, kReq, 0}, {0, kReq, 1}}},
        ReserveCase{"RequestAreaOneByteTooMany", true, {{kReq + 1, 0, 0}, {kReq, 0, 1}}},
        ReserveCase{"ResponseAreaExactlyFull", false, {{kResp, 0, 1}, {1, kResp, 0}}},
        ReserveCase{"ResponseAreaOneByteTooMany", false, {{kResp + 1, 0, 0}}},
        ReserveCase{
            "HugeCountDoesNotWrap", false, {{100, 0, 1}, {UINT64_MAX, 100, 0}, {1, 100, 1}}},
        ReserveCase{"ZeroBytesKeepTheOffset", true, {{0, 0, 1}, {0, 0, 1}, {7, 0, 1}, {0, 7, 1}}},
        ReserveCase{"ThreeHundreds", false, {{100, 0, 1}, {100, 100, 1}, {100, 200, 1}}}),
    [](const ::testing::TestParamInfo<ReserveCase> &info) { return info.param.name; });

// Each test gets its own session: server created first, then the client connected to what it made,
// then a third mapping of the control block. id is declared before server and client, and view is
// destroyed before them.
class ChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // create must come before connect: connect opens existing objects and fails when none
        // exist (ConnectBeforeTheChannelExistsFails).
        ASSERT_TRUE(server.create(id));
        ASSERT_TRUE(client.connect(id, nullptr));
        view = std::make_unique<BlockView>(id);
        ASSERT_NE(view->block, nullptr);
    }

    QString id = uniqueSession();
    CorvaneIPCServer server;
    CorvaneIPCClient client;
    std::unique_ptr<BlockView> view;
};

struct RangeCase
{
    bool requestArea;
    uint64_t offset;
    uint64_t count;
    bool resolves;
};

TEST_F(ChannelTest, TensorRangesResolveOnlyInsideTheirArea)
{
    // With offset and count 0 both calls return their area's start, and the response area lies
    // kResponseAreaOffset bytes after the request area in the same pool.
    unsigned char *request = server.requestTensorData(0, 0);
    unsigned char *response = server.responseTensorData(0, 0);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(response, request + corvane::kResponseAreaOffset);
    // A range resolves when offset + count does not exceed the area's size: kReq - 4 with 4 ends
    // exactly at kReq and resolves, with 5 it does not. UINT64_MAX with 2, or 2 with UINT64_MAX,
    // would wrap to a small sum and is still refused; an empty range at the very end resolves, one
    // a byte past it does not.
    const RangeCase cases[] = {
        {true, 0, kReq, true},         {true, 0, kReq + 1, false},   {true, kReq - 4, 4, true},
        {true, kReq - 4, 5, false},    {true, kReq, 0, true},        {true, UINT64_MAX, 2, false},
        {true, 2, UINT64_MAX, false},  {false, 0, kResp, true},      {false, 0, kResp + 1, false},
        {false, kResp - 4, 4, true},   {false, kResp, 0, true},      {false, kResp, 1, false},
        {false, UINT64_MAX, 1, false}, {false, kResp + 1, 0, false},
    };
    for (const RangeCase &c : cases) {
        unsigned char *p = c.requestArea ? server.requestTensorData(c.offset, c.count)
                                         : server.responseTensorData(c.offset, c.count);
        unsigned char *base = c.requestArea ? request : response;
        EXPECT_EQ(p, c.resolves ? base + c.offset : nullptr)
            << (c.requestArea ? "request" : "response") << " " << c.offset << "+" << c.count;
    }
    // After close no range resolves, not even an empty one.
    server.close();
    EXPECT_EQ(server.requestTensorData(0, 0), nullptr);
    EXPECT_EQ(server.responseTensorData(0, 0), nullptr);
}

TEST_F(ChannelTest, TensorPoolIsZeroAfterEveryCreation)
{
    // Marks both ends and an inner byte of each area, then re-creates the session in the same
    // server after the client and the view let go.
    unsigned char *request = server.requestTensorData(0, kReq);
    unsigned char *response = server.responseTensorData(0, kResp);
    request[0] = request[kReq - 1] = request[12345] = 0x5A;
    response[0] = response[kResp - 1] = 0x5A;
    client.disconnect();
    view.reset();
    ASSERT_TRUE(server.create(id));
    request = server.requestTensorData(0, kReq);
    response = server.responseTensorData(0, kResp);
    uint64_t nonZero = 0;
    // Every 511th byte of each area plus the marked bytes themselves must read zero in the new
    // pool.
    for (uint64_t i = 0; i < kReq; i += 511) {
        nonZero += request[i] != 0;
    }
    for (uint64_t i = 0; i < kResp; i += 511) {
        nonZero += response[i] != 0;
    }
    for (const unsigned char *p :
         {request, request + kReq - 1, request + 12345, response, response + kResp - 1}) {
        nonZero += *p != 0;
    }
    EXPECT_EQ(nonZero, 0u);
}

TEST_F(ChannelTest, CreatedBlockReadsAsAliveWithVersionOneZeroZero)
{
    // A fresh block: header magic and sizes set, no flag raised, no message, a nonzero heartbeat,
    // the client reporting the server alive, and a version that matches kCorvaneAbiVersion.
    const ControlBlock &b = *view->block;
    EXPECT_EQ(b.header.magic, corvane::kControlBlockMagic);
    EXPECT_EQ(b.header.headerSize, 20u);
    EXPECT_EQ(b.header.blockSize, 61488u);
    EXPECT_FALSE(b.requestReady || b.responseReady || b.shutdownFlag);
    EXPECT_EQ(b.messageSize, 0u);
    EXPECT_NE(b.heartbeatMs.load(), 0);
    EXPECT_TRUE(client.isServerAlive());
    const auto version = client.getServerVersion();
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->toString(), QStringLiteral("1.0.0"));
}

TEST_F(ChannelTest, WrongMagicIsReportedInHexadecimal)
{
    // The magic is changed through the third mapping; getServerVersion then returns no value and
    // logs the bad magic in hexadecimal.
    view->block->header.magic = 0xDEADBEEF;
    LogCapture log;
    EXPECT_FALSE(client.getServerVersion().has_value());
    EXPECT_EQ(log.texts(),
              QStringList{clientLine("getServerVersion", "Invalid magic number",
                                     "Invalid magic number in ControlBlock header: \"deadbeef\"")});
}

TEST_F(ChannelTest, PostedRequestIsTakenWithoutWaitingAndItsSignalConsumedNext)
{
    LogCapture log;
    QByteArray response = "untouched";
    // A zero timeout posts the request, then fails with a timeout line and leaves `response` as it
    // was.
    EXPECT_FALSE(client.sendRequest("hello", response, 0));
    EXPECT_EQ(response, QByteArray("untouched"));
    EXPECT_EQ(log.texts(),
              QStringList{clientLine("sendRequest", "\"Timeout waiting for response from Corvane\"",
                                     "Timeout waiting for response from Corvane")});
    QByteArray request;
    // The server takes the posted request without waiting and clears requestReady.
    ASSERT_TRUE(server.waitForRequest(request, 0));
    EXPECT_EQ(request, QByteArray("hello"));
    EXPECT_FALSE(view->block->requestReady);
    request = "kept";
    EXPECT_FALSE(server.waitForRequest(request, 0));  // the pending signal, no request
    EXPECT_EQ(request, QByteArray("kept"));
    EXPECT_FALSE(server.waitForRequest(request, 0));
}

TEST_F(ChannelTest, ShutdownFlagLeavesAPostedRequestInPlace)
{
    QByteArray response;
    client.sendRequest("abc", response, 0);
    view->block->shutdownFlag = true;
    EXPECT_TRUE(server.isShutdownRequested());
    QByteArray request;
    // With shutdown raised the server returns false without taking the posted request: the ready
    // flag, the size and the bytes stay in the block.
    EXPECT_FALSE(server.waitForRequest(request, 0));
    EXPECT_TRUE(view->block->requestReady);
    EXPECT_EQ(view->block->messageSize, 3u);
    EXPECT_EQ(std::memcmp(view->block->messageBuffer, "abc", 3), 0);
}

TEST_F(ChannelTest, ResponseOfExactlyTheBufferSizeIsPostedAndOneMoreByteRefused)
{
    QByteArray response;
    client.sendRequest("req", response, 0);
    QByteArray request;
    ASSERT_TRUE(server.waitForRequest(request, 0));
    LogCapture log;
    bool requestWaiting = true;
    // One byte over the buffer is refused before the block is touched: messageSize still holds the
    // request's 3 bytes and responseReady stays down. requestWaiting false means no newer request
    // was found.
    EXPECT_FALSE(server.sendResponse(QByteArray(61441, 'x'), &requestWaiting));
    EXPECT_FALSE(requestWaiting);
    EXPECT_EQ(log.texts(), QStringList{serverLine("sendResponse", "\"Response data too large:\"",
                                                  "Response data too large: 61441 bytes")});
    EXPECT_EQ(view->block->messageSize, 3u);
    EXPECT_FALSE(view->block->responseReady);
    requestWaiting = true;
    // Exactly the buffer size is accepted and posted in full.
    EXPECT_TRUE(server.sendResponse(QByteArray(61440, 'y'), &requestWaiting));
    EXPECT_FALSE(requestWaiting);
    EXPECT_EQ(view->block->messageSize, 61440u);
    EXPECT_TRUE(view->block->responseReady);
}

// The host gave up on "first" and posted "second" while the runner was still busy with "first":
// the late reply must neither overwrite "second" nor signal it.
TEST_F(ChannelTest, AReplyIsNotWrittenOverANewerRequest)
{
    int error = 0;
    // Opened here so the test can check whether the response event was signalled.
    auto responseEvent =
        platform::NamedEvent::open(corvane::responseEventName(id).toStdString(), &error);
    ASSERT_NE(responseEvent, nullptr);
    QByteArray response;
    QByteArray request;
    {
        // Swallows the timeout lines of the two zero-timeout posts; "second" is posted while
        // "first" is taken but unanswered.
        LogCapture quiet;
        client.sendRequest("first", response, 0);
        ASSERT_TRUE(server.waitForRequest(request, 0));
        client.sendRequest("second", response, 0);
    }
    LogCapture log;
    bool requestWaiting = false;
    // sendResponse sees requestReady raised by the newer post, refuses, sets requestWaiting and
    // logs nothing.
    EXPECT_FALSE(server.sendResponse("reply to first", &requestWaiting));
    EXPECT_TRUE(requestWaiting);
    EXPECT_TRUE(log.texts().isEmpty());  // the server moves bytes; the service says what it was
    EXPECT_TRUE(view->block->requestReady);
    EXPECT_FALSE(view->block->responseReady);
    ASSERT_EQ(view->block->messageSize, 6u);
    EXPECT_EQ(std::memcmp(view->block->messageBuffer, "second", 6), 0);
    // A zero wait timing out shows the late reply did not signal the event.
    EXPECT_EQ(responseEvent->wait(0), platform::NamedEvent::WaitResult::Timeout);

    // The waiting request is taken and answered as any other.
    ASSERT_TRUE(server.waitForRequest(request, 0));
    EXPECT_EQ(request, QByteArray("second"));
    // The answer to "second" is posted, signals the event and clears requestWaiting.
    EXPECT_TRUE(server.sendResponse("reply to second", &requestWaiting));
    EXPECT_FALSE(requestWaiting);
    EXPECT_TRUE(view->block->responseReady);
    EXPECT_EQ(responseEvent->wait(0), platform::NamedEvent::WaitResult::Signaled);
}

// A late reply that lands before the next post leaves the response event signalled. A request
// with no time to wait reports that signal as it stands; one with time left waits on for its own
// reply instead of failing.
TEST_F(ChannelTest, TheSignalOfALateReplyFailsOnlyARequestWithNoTimeLeft)
{
    QByteArray response = "kept";
    QByteArray request;
    {
        LogCapture quiet;
        client.sendRequest("a", response, 0);
    }
    ASSERT_TRUE(server.waitForRequest(request, 0));
    // The late reply to "a" raises responseReady and signals the response event before "b" is
    // posted.
    ASSERT_TRUE(server.sendResponse("late a"));

    LogCapture log;
    // "b" with no time left sees that signal but no response of its own, so it fails with that
    // line and keeps `response`; "b" itself stays posted.
    EXPECT_FALSE(client.sendRequest("b", response, 0));
    EXPECT_EQ(response, QByteArray("kept"));
    EXPECT_EQ(log.texts(), QStringList{clientLine(
                               "sendRequest", "\"Response event signaled but no response data\"",
                               "Response event signaled but no response data")});
    EXPECT_TRUE(view->block->requestReady);  // still posted
    ASSERT_TRUE(server.waitForRequest(request, 0));
    EXPECT_EQ(request, QByteArray("b"));
    // Another late reply: its signal is still pending when "c" is posted with time to wait.
    ASSERT_TRUE(server.sendResponse("late b"));

    log.clear();
    std::thread runner([&] {
        // The request event may still hold an earlier post's signal: a call that finds no
        // request is repeated.
        QByteArray taken;
        // At most 100 tries of up to 10 s each; the loop body is empty because the condition does
        // the work.
        for (int i = 0; i < 100 && !server.waitForRequest(taken, 10000); ++i) {
        }
        server.sendResponse("reply to " + taken);
    });
    EXPECT_TRUE(client.sendRequest("c", response, 10000));
    runner.join();
    EXPECT_EQ(response, QByteArray("reply to c"));
    // The stale signal from "late b" must not produce any line for a request that had time to
    // wait.
    EXPECT_TRUE(log.texts().isEmpty()) << log.texts().join('\n').toStdString();
}

TEST_F(ChannelTest, RequestOfExactlyTheBufferSizeIsPostedAndOneMoreByteRefused)
{
    LogCapture log;
    QByteArray response;
    // One byte over the buffer is refused with its size logged and nothing posted.
    EXPECT_FALSE(client.sendRequest(QByteArray(61441, 'x'), response, 0));
    EXPECT_EQ(log.texts(), QStringList{clientLine("sendRequest", "\"Request data too large:\"",
                                                  "Request data too large: 61441 bytes")});
    EXPECT_FALSE(view->block->requestReady);
    // Exactly the buffer size is posted; the zero-timeout failure of this call is not checked
    // here.
    client.sendRequest(QByteArray(61440, 'y'), response, 0);
    QByteArray request;
    ASSERT_TRUE(server.waitForRequest(request, 0));
    EXPECT_EQ(request, QByteArray(61440, 'y'));
}

TEST_F(ChannelTest, OversizedMessageSizeInTheBlockIsRefusedNotTruncated)
{
    QByteArray response;
    client.sendRequest("x", response, 0);
    // The size field is overwritten through the third mapping so it exceeds the buffer by one
    // byte.
    view->block->messageSize = 61441;
    LogCapture log;
    QByteArray request = "kept";
    // The request is dropped, not truncated: false, `request` untouched, requestReady cleared, one
    // line with the bad size.
    EXPECT_FALSE(server.waitForRequest(request, 0));
    EXPECT_EQ(request, QByteArray("kept"));
    EXPECT_FALSE(view->block->requestReady);
    EXPECT_EQ(log.texts(),
              QStringList{serverLine("waitForRequest", "Invalid request size",
                                     "Invalid request size in control block: 61441 bytes")});

    // The host's end: a response whose size field runs past the buffer.
    std::thread peer([&] {
        // Waits until the client has posted "y", then answers with an impossible size and signals
        // as a server would.
        while (!view->block->requestReady) {
            std::this_thread::yield();
        }
        int error = 0;
        auto event =
            platform::NamedEvent::open(corvane::responseEventName(id).toStdString(), &error);
        view->block->messageSize = 0xFFFFFFFF;
        view->block->responseReady = true;
        event->set();
    });
    log.clear();
    response = "kept";
    // -1 lets the client wait for the peer's signal; 4294967295 in the expected line is 0xFFFFFFFF
    // written in decimal.
    EXPECT_FALSE(client.sendRequest("y", response, -1));
    peer.join();
    EXPECT_EQ(response, QByteArray("kept"));
    // The client clears responseReady when it refuses the size.
    EXPECT_FALSE(view->block->responseReady);
    EXPECT_EQ(log.texts(),
              QStringList{clientLine("sendRequest", "Invalid response size",
                                     "Invalid response size in control block: 4294967295 bytes")});
}

TEST_F(ChannelTest, TensorsTravelThroughBothAreas)
{
    const float input[] = {1.5f, -2.0f, 3.25f};
    const TensorAllocation in = client.allocateRequestTensor(sizeof input);
    ASSERT_TRUE(in.ok);
    // Counts are elements: 3 floats fill the 12-byte reservation exactly.
    client.writeRequestTensor(in, input, 3);
    const unsigned char *seen = server.requestTensorData(in.offset, in.size);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(std::memcmp(seen, input, sizeof input), 0);

    const float output[] = {7.0f, 8.0f};
    const TensorAllocation out = server.allocateResponseTensor(sizeof output);
    // The server writes the output straight into the range it reserved; the client copies 2 floats
    // back out.
    std::memcpy(server.responseTensorData(out.offset, out.size), output, sizeof output);
    float read[2] = {};
    client.readResponseTensor(out, read, 2);
    EXPECT_EQ(std::memcmp(read, output, sizeof output), 0);
}

TEST_F(ChannelTest, TensorCopiesNeverLeaveTheirAllocation)
{
    const float data[4] = {1, 2, 3, 4};
    float read[4] = {9, 9, 9, 9};
    unsigned char *requestArea = server.requestTensorData(0, kReq);
    // Clears the first 32 bytes of the request area so the checks below only see writes made by
    // this test.
    std::memset(requestArea, 0, 32);

    // The reservation still moves the request offset to 8; only the copy is told the allocation
    // failed, and it writes nothing. Logging is not checked for this copy since capture starts
    // later.
    TensorAllocation notOk = client.allocateRequestTensor(8);
    notOk.ok = false;
    client.writeRequestTensor(notOk, data, 2);
    EXPECT_EQ(requestArea[0], 0);

    LogCapture log;
    const TensorAllocation small = client.allocateRequestTensor(8);  // offset 8, two floats
    // Three floats are 12 bytes into an 8-byte allocation: nothing is written and one line is
    // logged.
    client.writeRequestTensor(small, data, 3);
    EXPECT_EQ(requestArea[8], 0);
    EXPECT_EQ(log.texts().size(), 1);

    // Each of these reads is refused: a range running 4 bytes past the response area, 2 floats
    // into 4 bytes, and UINT64_MAX / 2 floats, whose byte count at 4 per element does not fit in
    // 64 bits. read keeps its 9s and three more lines make four.
    const TensorAllocation pastArea{kResp - 4, 8, true};
    client.readResponseTensor(pastArea, read, 2);
    const TensorAllocation tooFew{0, 4, true};
    client.readResponseTensor(tooFew, read, 2);
    const TensorAllocation huge{0, UINT64_MAX, true};
    client.readResponseTensor(huge, read, UINT64_MAX / 2);
    EXPECT_EQ(read[0], 9);
    EXPECT_EQ(log.texts().size(), 4);
    EXPECT_TRUE(log.texts().at(0).contains("Request tensor does not fit its allocation:"));
    // Only the first response line's text is checked; the other two are only counted.
    EXPECT_TRUE(log.texts().at(1).contains("Response tensor does not fit its allocation:"));
}

TEST_F(ChannelTest, ResponseAreaStartsAgainAtEachLookForARequest)
{
    // Response reservations restart at 0 on each waitForRequest, even one that finds no request;
    // request reservations restart at 0 on each sendRequest.
    EXPECT_EQ(server.allocateResponseTensor(100).offset, 0u);
    EXPECT_EQ(server.allocateResponseTensor(100).offset, 100u);
    QByteArray request;
    server.waitForRequest(request, 0);
    EXPECT_EQ(server.allocateResponseTensor(100).offset, 0u);
    EXPECT_EQ(client.allocateRequestTensor(10).offset, 0u);
    QByteArray response;
    client.sendRequest("r", response, 0);
    EXPECT_EQ(client.allocateRequestTensor(10).offset, 0u);
}

TEST_F(ChannelTest, AMutexLeftHeldFailsEachOperationAfterABoundedWait)
{
    QByteArray response;
    client.sendRequest("r", response, 0);
    ASSERT_TRUE(view->block->mutex.try_lock());  // as if its holder had died
    LogCapture log;
    QByteArray request;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(server.waitForRequest(request, 0));
    EXPECT_FALSE(server.sendResponse("x"));
    EXPECT_FALSE(client.sendRequest("r", response, 0));
    // Each wait is bounded by kControlBlockLockLimitMs; 30 s only guards against a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Each of the three calls must give up after its bounded wait and log a line starting with
    // "timed out"; startsWith leaves room for anything after it.
    const QStringList texts = log.texts();
    ASSERT_EQ(texts.size(), 3);
    EXPECT_TRUE(
        texts[0].startsWith(serverLine("waitForRequest", "\"IPC error waiting for request:\"",
                                       "IPC error waiting for request: timed out")));
    EXPECT_TRUE(texts[1].startsWith(serverLine("sendResponse", "\"IPC error sending response:\"",
                                               "IPC error sending response: timed out")));
    EXPECT_TRUE(texts[2].startsWith(clientLine("sendRequest", "\"IPC error during request:\"",
                                               "IPC error during request: timed out")));
    view->block->mutex.unlock();
    // Once the lock is free, the "r" posted before it was taken is still there to be taken.
    EXPECT_TRUE(server.waitForRequest(request, 0));
}

TEST_F(ChannelTest, SecondCreateInOneProcessStartsAFreshChannel)
{
    client.disconnect();
    view.reset();
    // Moves the response offset to 10 so the re-created channel can be seen to start again at 0.
    server.allocateResponseTensor(10);
    ASSERT_TRUE(server.create(id));
    EXPECT_EQ(server.allocateResponseTensor(10).offset, 0u);
    // A client can connect to the new channel and reports the server alive.
    ASSERT_TRUE(client.connect(id, nullptr));
    EXPECT_TRUE(client.isServerAlive());
}

TEST_F(ChannelTest, CreateFailsWhileTheHostHoldsTheSessionAndLeavesTheServerEmpty)
{
    server.close();
    LogCapture log;
    // While the client and the third mapping still hold the session, create fails with "File
    // exists", logs one line and leaves the server not created.
    EXPECT_FALSE(server.create(id));
    EXPECT_FALSE(server.isCreated());
    ASSERT_EQ(log.texts().size(), 1);
    EXPECT_TRUE(
        log.texts()[0].startsWith(serverLine("create", "\"Failed to create shared memory:\"",
                                             "Failed to create shared memory: File exists")))
        << log.texts()[0].toStdString();
    // A server that is not created reports no shutdown request.
    EXPECT_FALSE(server.isShutdownRequested());
    client.disconnect();
    view.reset();
    // Once both let go, the same id can be created again.
    EXPECT_TRUE(server.create(id));
}

TEST(ChannelServer, OperationsBeforeCreateFailWithTheirLine)
{
    CorvaneIPCServer sut;
    LogCapture log;
    QByteArray data = "kept";
    EXPECT_FALSE(sut.isCreated());
    EXPECT_FALSE(sut.waitForRequest(data, 0));
    EXPECT_FALSE(sut.sendResponse("x"));
    EXPECT_FALSE(sut.isShutdownRequested());
    // isShutdownRequested, updateHeartbeat and two closes log nothing; only the two transfer calls
    // log.
    sut.updateHeartbeat();
    sut.close();
    sut.close();
    EXPECT_EQ(data, QByteArray("kept"));
    // The text occurs twice in the source, so the lines are checked by their two ends.
    const QStringList texts = log.texts();
    ASSERT_EQ(texts.size(), 2);
    EXPECT_TRUE(texts[0].startsWith(
        QStringLiteral("[CorvaneSharedMemory_win:corvane::CorvaneIPCServer::waitForRequest:")));
    EXPECT_TRUE(texts[0].endsWith(QStringLiteral("] IPC server not created")));
    EXPECT_TRUE(texts[1].startsWith(
        QStringLiteral("[CorvaneSharedMemory_win:corvane::CorvaneIPCServer::sendResponse:")));
}

TEST(ChannelServer, CreateLogsTheSessionAndCloseRemovesItsNames)
{
    const QString id = uniqueSession();
    CorvaneIPCServer sut;
    LogCapture log;
    ASSERT_TRUE(sut.create(id));
    EXPECT_EQ(log.texts(), QStringList{serverLine(
                               "create", "\"IPC server created for session:\"",
                               QStringLiteral("IPC server created for session: \"%1\"").arg(id))});
    sut.close();
    EXPECT_FALSE(sut.isCreated());
    // Segment names are joined after "/dev/shm/", event OS names after "/dev/shm" alone, so
    // NamedEvent::osName already begins with a slash.
    EXPECT_NE(::access(("/dev/shm/" + corvane::controlSegmentName(id)).c_str(), F_OK), 0);
    EXPECT_NE(::access(("/dev/shm/" + corvane::poolSegmentName(id)).c_str(), F_OK), 0);
    EXPECT_NE(::access(("/dev/shm" +
                        platform::NamedEvent::osName(corvane::requestEventName(id).toStdString()))
                           .c_str(),
                       F_OK),
              0);
}

// A crash cannot close the channel; the crash path removes the names on the list instead. So
// exactly the live channel's names are on it.
TEST(ChannelServer, TheLiveChannelsNamesAreListedForRemovalOnACrash)
{
    const QString id = uniqueSession();
    const std::vector<std::string> names{
        platform::posixShmName(corvane::controlSegmentName(id)),
        platform::posixShmName(corvane::poolSegmentName(id)),
        platform::NamedEvent::osName(corvane::requestEventName(id).toStdString()),
        platform::NamedEvent::osName(corvane::responseEventName(id).toStdString())};
    CorvaneIPCServer sut;
    LogCapture quiet;
    ASSERT_TRUE(sut.create(id));
    // Each of the four names is listed and present while the channel lives; close takes all four
    // off the list.
    for (const std::string &name : names) {
        EXPECT_TRUE(platform::ShmUnlinkList::contains(name)) << name;
        EXPECT_EQ(::access(("/dev/shm" + name).c_str(), F_OK), 0) << name;
    }
    sut.close();
    for (const std::string &name : names) {
        EXPECT_FALSE(platform::ShmUnlinkList::contains(name)) << name;
    }

    // A channel that could not be created lists nothing.
    const QString tooLong = id + QString(220, QLatin1Char('e'));
    ASSERT_FALSE(sut.create(tooLong));
    EXPECT_FALSE(platform::ShmUnlinkList::contains(
        platform::posixShmName(corvane::controlSegmentName(tooLong))));
}

TEST(ChannelClient, ConnectBeforeTheChannelExistsFails)
{
    CorvaneIPCClient sut;
    LogCapture log;
    EXPECT_FALSE(sut.connect(uniqueSession(), nullptr));
    EXPECT_FALSE(sut.isConnected());
    ASSERT_EQ(log.texts().size(), 1);
    EXPECT_TRUE(
        log.texts()[0].startsWith(clientLine("connect", "\"Failed to connect to shared memory:\"",
                                             "Failed to connect to shared memory: ")));
    log.clear();
    QByteArray response;
    // Without a connection sendRequest logs only that it is not connected; the two queries that
    // follow return false or no value.
    EXPECT_FALSE(sut.sendRequest("x", response, 0));
    EXPECT_EQ(log.texts(), QStringList{clientLine("sendRequest", "\"IPC client not connected\"",
                                                  "IPC client not connected")});
    EXPECT_FALSE(sut.isServerAlive());
    EXPECT_FALSE(sut.getServerVersion().has_value());
}

}  // namespace

namespace {

struct SessionIdLengthCase
{
    const char *name;
    QString id;
    std::size_t encodedBytes;  // 0: short enough
};

class ChannelSessionIdLength : public ::testing::TestWithParam<SessionIdLengthCase>
{
};

// The request and response event names carry the identifier encoded (a backslash or "%" as
// three bytes) after a prefix of up to 30 bytes, within the OS's 255.
TEST_P(ChannelSessionIdLength, IsCheckedOnceBeforeAnyNameIsMade)
{
    const SessionIdLengthCase &c = GetParam();
    CorvaneIPCServer sut;
    LogCapture log;
    // create succeeds exactly when the id fits; for ids that fit, sessionIdEncodedBytes is 225
    // because both fitting rows are built to exactly 225 bytes.
    EXPECT_EQ(sut.create(c.id), c.encodedBytes == 0) << log.texts().join('\n').toStdString();
    EXPECT_EQ(corvane::sessionIdEncodedBytes(c.id), c.encodedBytes ? c.encodedBytes : 225u);
    if (c.encodedBytes == 0) {
        EXPECT_TRUE(sut.isCreated());
        sut.close();
        return;
    }
    EXPECT_FALSE(sut.isCreated());
    // The refusal gives the limit and the id's encoded size.
    EXPECT_EQ(log.texts(),
              QStringList{serverLine("create", "session id too long",
                                     QStringLiteral("Failed to create shared memory: session id "
                                                    "too long, at most 225 bytes: %1")
                                         .arg(c.encodedBytes))});
    // Names the OS could take for the shorter of these identifiers.
    for (const std::string &name :
         {corvane::controlSegmentName(c.id), corvane::poolSegmentName(c.id)}) {
        EXPECT_NE(::access(("/dev/shm/" + name).c_str(), F_OK), 0) << name;
    }
}

// Identifiers of exactly `bytes` once encoded, unique to this process, `tail` at their end,
// which the names encode in `tailBytes`. Worked out here, not by the encoding under test.
QString idOfBytes(std::size_t bytes, const QString &tail = {}, std::size_t tailBytes = 0)
{
    // Trace: for head "unit4242_0_" (11 bytes) and idOfBytes(225, "%", 3), fixed is 14, so 211 'x'
    // are added and the names encode 11 + 211 + 3 = 225 bytes.
    const QString head = uniqueSession() + QLatin1Char('_');
    const std::size_t fixed = std::size_t(head.toUtf8().size()) + tailBytes;
    return head + QString(qsizetype(bytes - fixed), QLatin1Char('x')) + tail;
}

// Percent and backslash each count three encoded bytes, the UTF-8 tail two; 225 is the longest
// length accepted and 226 the first refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelSessionIdLength,
    ::testing::Values(SessionIdLengthCase{"Longest", idOfBytes(225), 0},
                      SessionIdLengthCase{"OneByteMore", idOfBytes(226), 226},
                      SessionIdLengthCase{"LongestWithPercent", idOfBytes(225, "%", 3), 0},
                      SessionIdLengthCase{"PercentCountsThree", idOfBytes(226, "%", 3), 226},
                      SessionIdLengthCase{"BackslashCountsThree", idOfBytes(227, "\\", 3), 227},
                      SessionIdLengthCase{"LongerThanAnyName", idOfBytes(300), 300},
                      SessionIdLengthCase{"MultiByteCharacters",
                                          idOfBytes(226, QString::fromUtf8("\xC3\xA9"), 2), 226}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST_F(ChannelTest, TakingAResponseClearsResponseReady)
{
    std::thread runner([&] {
        QByteArray request;
        if (server.waitForRequest(request, -1)) {
            server.sendResponse("pong:" + request);
        }
    });
    QByteArray response;
    // The runner waits without a time limit for "ping"; once the client has taken the reply,
    // neither ready flag stays raised.
    EXPECT_TRUE(client.sendRequest("ping", response, 10000));
    runner.join();
    EXPECT_EQ(response, QByteArray("pong:ping"));
    EXPECT_FALSE(view->block->responseReady);
    EXPECT_FALSE(view->block->requestReady);
}

// For every message written while it lives: whether the control block's lock was free then.
class LockStateAtEachLine
{
public:
    // Takes over the Qt message handler for its lifetime and clears the record; the block pointer
    // and the list are static because a Qt handler is a plain function with no context.
    explicit LockStateAtEachLine(ControlBlock *block)
    {
        s_block = block;
        states().clear();
        m_previous = qInstallMessageHandler(&LockStateAtEachLine::handler);
    }
    ~LockStateAtEachLine()
    {
        // Restores the handler that was installed before it.
        qInstallMessageHandler(m_previous);
        s_block = nullptr;
    }
    static QList<bool> &states()
    {
        static QList<bool> list;
        return list;
    }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &)
    {
        // A successful try_lock means no one held the lock at that moment; it is released at once
        // so the code being checked is not blocked.
        const bool free = s_block->mutex.try_lock();
        if (free) {
            s_block->mutex.unlock();
        }
        states().append(free);
    }
    static inline ControlBlock *s_block = nullptr;
    QtMessageHandler m_previous;
};

TEST_F(ChannelTest, AnInvalidRequestSizeIsLoggedAfterTheLockIsReleased)
{
    QByteArray response;
    {
        // The posting's own line is kept out of the record by ending its capture before the
        // recorder is installed.
        LogCapture quiet;
        client.sendRequest("x", response, 0);
    }
    view->block->messageSize = 61441;
    LockStateAtEachLine lockState(view->block);
    QByteArray request;
    EXPECT_FALSE(server.waitForRequest(request, 0));
    // Exactly one line, written while the lock was free.
    EXPECT_EQ(LockStateAtEachLine::states(), QList<bool>{true});
}

TEST_F(ChannelTest, AnIdleSessionBacksItsControlBlockInFullAndOfItsPoolOnlyTheBookkeeping)
{
    struct stat control
    {
    }, pool{};
    ASSERT_EQ(::stat(("/dev/shm/" + corvane::controlSegmentName(id)).c_str(), &control), 0);
    ASSERT_EQ(::stat(("/dev/shm/" + corvane::poolSegmentName(id)).c_str(), &pool), 0);
    // st_blocks counts 512-byte units: the control segment is backed in full, the pool only by two
    // pages.
    EXPECT_EQ(control.st_blocks * 512, static_cast<blkcnt_t>(corvane::kControlSegmentSize));
    EXPECT_EQ(pool.st_blocks * 512, 2 * ::sysconf(_SC_PAGESIZE));
}

// The server's objects, each present or not, and the line `connect` gives for what is missing.
struct MissingObjectCase
{
    const char *name;
    bool controlBlock, tensorPool, requestEvent, responseEvent;
    const char *needle;
    const char *line;
};

class ChannelClientMissingObject : public ::testing::TestWithParam<MissingObjectCase>
{
};

TEST_P(ChannelClientMissingObject, FailsToConnectWithItsLine)
{
    const MissingObjectCase &c = GetParam();
    const QString id = uniqueSession();
    // The session's objects are made by hand so any one can be left out; the pool's object is a
    // 1024-byte zeroed array under the name the client looks for.
    auto control = platform::SharedMemorySegment::create(corvane::controlSegmentName(id),
                                                         corvane::kControlSegmentSize);
    auto pool = platform::SharedMemorySegment::create(corvane::poolSegmentName(id), 65536);
    if (c.controlBlock) {
        control->memory().construct<ControlBlock>("ControlBlock")();
    }
    if (c.tensorPool) {
        pool->memory().construct<unsigned char>("TensorPool")[1024](0);
    }
    int error = 0;
    std::unique_ptr<platform::NamedEvent> request, response;
    if (c.requestEvent) {
        request = platform::NamedEvent::create(corvane::requestEventName(id).toStdString(), &error);
        ASSERT_NE(request, nullptr);
    }
    if (c.responseEvent) {
        response =
            platform::NamedEvent::create(corvane::responseEventName(id).toStdString(), &error);
        ASSERT_NE(response, nullptr);
    }

    CorvaneIPCClient sut;
    LogCapture log;
    EXPECT_FALSE(sut.connect(id, nullptr));
    EXPECT_FALSE(sut.isConnected());
    // connect fails with the line for the missing object and reports not connected.
    EXPECT_EQ(log.texts(), QStringList{clientLine("connect", c.needle, c.line)});
}

// Rows without one or both events share the same error line.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelClientMissingObject,
    ::testing::Values(MissingObjectCase{"NoControlBlock", false, true, true, true,
                                        "\"Failed to find ControlBlock in shared memory\"",
                                        "Failed to find ControlBlock in shared memory"},
                      MissingObjectCase{"NoTensorPool", true, false, true, true,
                                        "\"Failed to find TensorPool in shared memory\"",
                                        "Failed to find TensorPool in shared memory"},
                      MissingObjectCase{"NoRequestEvent", true, true, false, true,
                                        "\"Failed to open IPC events, error:\"",
                                        "Failed to open IPC events, error: 2"},
                      MissingObjectCase{"NoResponseEvent", true, true, true, false,
                                        "\"Failed to open IPC events, error:\"",
                                        "Failed to open IPC events, error: 2"},
                      MissingObjectCase{"NoEvents", true, true, false, false,
                                        "\"Failed to open IPC events, error:\"",
                                        "Failed to open IPC events, error: 2"}),
    [](const auto &info) { return std::string(info.param.name); });

// Another user's object at one of a session's names, and the line each end gives for it.
struct ForeignObjectCase
{
    const char *name;
    int object;  // index into corvane::sessionObjectOsNames
    // Permissions given to the foreign object; refusal is expected whatever they are.
    mode_t mode;
    const char *serverNeedle;
    const char *serverLine;
    const char *clientNeedle;
    const char *clientLine;
};

class ChannelForeignObject : public ::testing::TestWithParam<ForeignObjectCase>
{
protected:
    void SetUp() override
    {
        // Making an object owned by another user needs root; elsewhere the reason is reported as a
        // skip.
        if (const std::string reason = testsupport::rootOnlyReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }
    QString id = uniqueSession();
    // Name of the object this row occupies, as the OS sees it.
    std::string osName() const { return corvane::sessionObjectOsNames(id)[GetParam().object]; }

    // A segment's line carries the refusal as its text; an event's line ends with the error
    // number and the refusal comes on a line of its own just before it.
    void expectRefusalLines(const QStringList &texts, const QString &failureLine) const
    {
        // Expected start of the refusal; the text after the uid is not compared.
        const QString refusal = QStringLiteral("shared-memory object /dev/shm") +
                                QString::fromStdString(osName()) +
                                " belongs to another user (uid 65534";
        // Indexes 2 and 3 are the two events, 0 and 1 the two segments.
        const bool event = GetParam().object >= 2;
        ASSERT_EQ(texts.size(), event ? 2 : 1) << texts.join('\n').toStdString();
        if (event) {
            EXPECT_TRUE(texts[0].contains("] " + refusal)) << texts[0].toStdString();
            EXPECT_EQ(texts[1], failureLine);
        } else {
            EXPECT_TRUE(texts[0].startsWith(failureLine + " " + refusal)) << texts[0].toStdString();
        }
    }
};

TEST_P(ChannelForeignObject, MakesCreateFailAndLeavesItUntouched)
{
    const ForeignObjectCase &c = GetParam();
    const testsupport::ForeignShmObject squat(osName(), c.mode);
    ASSERT_TRUE(squat.isValid());
    CorvaneIPCServer sut;
    LogCapture log;
    EXPECT_FALSE(sut.create(id));
    expectRefusalLines(log.texts(), serverLine("create", c.serverNeedle, c.serverLine));
    // The foreign object is left as it was, and none of the session's other names is left behind.
    EXPECT_TRUE(squat.untouched());
    for (const std::string &name : corvane::sessionObjectOsNames(id)) {
        if (name != osName()) {
            EXPECT_NE(::access(("/dev/shm" + name).c_str(), F_OK), 0) << name;
        }
    }
}

TEST_P(ChannelForeignObject, MakesConnectFailAndLeavesItUntouched)
{
    const ForeignObjectCase &c = GetParam();
    CorvaneIPCServer server;
    ASSERT_TRUE(server.create(id));
    // Taken over after the runner made it: only root could do this to a user's session, but a
    // client that checks what it opens must refuse it all the same.
    ASSERT_EQ(::shm_unlink(osName().c_str()), 0);
    const testsupport::ForeignShmObject squat(osName(), c.mode);
    ASSERT_TRUE(squat.isValid());
    CorvaneIPCClient sut;
    LogCapture log;
    EXPECT_FALSE(sut.connect(id, nullptr));
    EXPECT_FALSE(sut.isConnected());
    expectRefusalLines(log.texts(), clientLine("connect", c.clientNeedle, c.clientLine));
    // Checked after the server closes, so closing the session does not remove or change the
    // foreign object either.
    server.close();
    EXPECT_TRUE(squat.untouched());
}

// Needles shared by the rows below, one per failing step.
constexpr const char *kCreateSegmentNeedle = "\"Failed to create shared memory:\"";
constexpr const char *kCreateEventNeedle = "\"Failed to create IPC events, error:\"";
constexpr const char *kConnectNeedle = "\"Failed to connect to shared memory:\"";
constexpr const char *kOpenEventNeedle = "\"Failed to open IPC events, error:\"";

// Modes range from open to all to owner only; each is refused because the object belongs to
// another user. Segment rows expect the refusal within the failure line, event rows an error code
// on a separate failure line.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelForeignObject,
    ::testing::Values(ForeignObjectCase{"ControlSegmentOpenToAll", 0, 0666, kCreateSegmentNeedle,
                                        "Failed to create shared memory:", kConnectNeedle,
                                        "Failed to connect to shared memory:"},
                      ForeignObjectCase{"PoolSegmentOwnerOnly", 1, 0600, kCreateSegmentNeedle,
                                        "Failed to create shared memory:", kConnectNeedle,
                                        "Failed to connect to shared memory:"},
                      ForeignObjectCase{"RequestEventOpenToAll", 2, 0666, kCreateEventNeedle,
                                        "Failed to create IPC events, error: 13", kOpenEventNeedle,
                                        "Failed to open IPC events, error: 13"},
                      ForeignObjectCase{"ResponseEventReadableByAll", 3, 0644, kCreateEventNeedle,
                                        "Failed to create IPC events, error: 13", kOpenEventNeedle,
                                        "Failed to open IPC events, error: 13"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ChannelInAFullShm, ReservationsThatCannotBeBackedAreNotOkAndTheChannelGoesOn)
{
    // Runs the body in a private shared-memory area of 512 KiB; a non-empty reason means that
    // could not be set up, and the test is skipped.
    const std::string reason = testsupport::runWithPrivateShm(512 * 1024, [] {
        const QString id = uniqueSession();
        CorvaneIPCServer server;
        CorvaneIPCClient client;
        ASSERT_TRUE(server.create(id));
        ASSERT_TRUE(client.connect(id, nullptr));
        // 65536 bytes more than the area has free, so the reservation cannot be backed.
        const uint64_t tooMuch = testsupport::freeShmBytes() + 65536;
        LogCapture log;

        const TensorAllocation in = client.allocateRequestTensor(tooMuch);
        EXPECT_FALSE(in.ok);
        // A refused reservation reports offset 0 and logs why, naming the size, the area and the
        // system's error text.
        EXPECT_EQ(in.offset, 0u);
        const TensorAllocation out = server.allocateResponseTensor(tooMuch);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.offset, 0u);
        const QString full = QStringLiteral(
            "Shared memory is full: cannot reserve %1 bytes for the %2 tensor: No space left on "
            "device");
        ASSERT_EQ(log.texts().size(), 2);
        EXPECT_TRUE(log.texts()[0].startsWith(
            "[CorvaneSharedMemory_win:corvane::CorvaneIPCClient::allocateRequestTensor:"));
        EXPECT_TRUE(log.texts()[0].endsWith("] " + full.arg(tooMuch).arg("request")))
            << log.texts()[0].toStdString();
        EXPECT_TRUE(log.texts()[1].startsWith(
            "[CorvaneSharedMemory_win:corvane::CorvaneIPCServer::allocateResponseTensor:"));
        EXPECT_TRUE(log.texts()[1].endsWith("] " + full.arg(tooMuch).arg("response")))
            << log.texts()[1].toStdString();
        // Ranges nobody backed resolve to nothing rather than to pages that would fault.
        EXPECT_EQ(server.requestTensorData(0, tooMuch), nullptr);
        EXPECT_EQ(server.responseTensorData(0, tooMuch), nullptr);

        // What fits still goes through, from the start of each area.
        const float input[] = {1.0f, 2.0f};
        // The failed reservations did not move either offset, so the small ones start at 0 and the
        // channel works as before.
        const TensorAllocation small = client.allocateRequestTensor(sizeof input);
        ASSERT_TRUE(small.ok);
        EXPECT_EQ(small.offset, 0u);
        client.writeRequestTensor(small, input, 2);
        const unsigned char *seen = server.requestTensorData(small.offset, small.size);
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(std::memcmp(seen, input, sizeof input), 0);
        const TensorAllocation answer = server.allocateResponseTensor(sizeof input);
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(answer.offset, 0u);
        std::memcpy(server.responseTensorData(answer.offset, answer.size), input, sizeof input);
        float read[2] = {};
        client.readResponseTensor(answer, read, 2);
        EXPECT_EQ(read[1], 2.0f);
    });
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
}

TEST(ChannelInAFullShm, CreateFailsWhenTheControlBlockCannotBeBackedAndLeavesNothing)
{
    // In 32 KiB create cannot reserve the control segment; it fails with one line naming that
    // segment and leaves none of the four names.
    const std::string reason = testsupport::runWithPrivateShm(32 * 1024, [] {
        const QString id = uniqueSession();
        CorvaneIPCServer sut;
        LogCapture log;
        EXPECT_FALSE(sut.create(id));
        EXPECT_EQ(log.texts(),
                  QStringList{serverLine(
                      "create", "\"Failed to create shared memory:\"",
                      QStringLiteral("Failed to create shared memory: cannot reserve shared "
                                     "memory for %1: No space left on device")
                          .arg(QString::fromStdString(corvane::controlSegmentName(id))))});
        for (const std::string &name : corvane::sessionObjectOsNames(id)) {
            EXPECT_NE(::access(("/dev/shm" + name).c_str(), F_OK), 0) << name;
        }
    });
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
}

}  // namespace
