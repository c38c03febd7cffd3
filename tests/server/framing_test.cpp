// Frames received: whole and in order however they arrive, read at once when their size is
// predicted, and refused with a log line when they are inconsistent.
#include "server/framing_fixture.h"

#include <algorithm>
#include <cstring>
#include <lz4.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <random>
#include <string>
#include <thread>

namespace {

using testclient::Client;
using testclient::Frame;
using testclient::RecvResult;


const uint32_t kEcho[5] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555};

TEST_F(FramingTest, PlainAndCompressedEchoGetTheExactReply)
{
    Client client;
    start(client);
    auto request = testclient::makeMessage(MSG_ECHO, kEcho, 112, std::vector<uint8_t>(200, 0));
    auto compressed = testclient::encodeFrame(request, true);
    ASSERT_NE(testclient::getU32(compressed.data()), 0u) << "the request must travel compressed";
    for (bool compress : {false, true}) {
        ASSERT_TRUE(client.send(request, compress));
        Frame reply;
        ASSERT_EQ(client.recvFrame(reply, 5000), RecvResult::Ok);
        EXPECT_EQ(reply.compressedSize, 0u);
        EXPECT_EQ(reply.uncompressedSize, 33u);
        auto expected = testclient::makeMessage(MSG_ECHO_REPLY, kEcho, 112);
        EXPECT_EQ(reply.message.bytes, expected.bytes);
    }
}

struct RefusedFrame {
    const char *name;
    std::vector<uint8_t> bytes;
    std::string line;
};

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Message i of a test stream: its echo numbers it, its payload of size bytes runs (b % 7 when
// it compresses, else a sequence that does not).
testclient::Message numberedMessage(uint8_t type, size_t i, size_t size, bool compressible)
{
    uint32_t echo[5] = {static_cast<uint32_t>(i), 0, 0, 0, 0x5a5a5a5a};
    std::vector<uint8_t> payload(size);
    for (size_t b = 0; b < payload.size(); b++)
        payload[b] = static_cast<uint8_t>(compressible ? b % 7 : b * 131 + i);
    return testclient::makeMessage(type, echo, 9, payload);
}

// The receive thread reads ahead of the frame it takes apart: frames that arrive together,
// and frames that arrive a few bytes at a time, are each dispatched whole and in order,
// whatever their size and form.
TEST_F(FramingTest, FramesArrivingTogetherOrInPiecesAreDispatchedInOrder)
{
    const std::vector<std::pair<size_t, bool>> shapes = {
        {0, false}, {7, false}, {5000, false}, {0, false}, {300, true}, {4063, false}, {4064, false}, {20000, true},
        {1, false}, {70000, false}, {0, false}};
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < shapes.size(); i++) {
        auto frame = testclient::encodeFrame(numberedMessage(MSG_ECHO, i, shapes[i].first, shapes[i].second),
                                             shapes[i].second);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (size_t piece : {stream.size(), size_t(1), size_t(5), size_t(4099)}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
        Client client;
        start(client);
        for (size_t at = 0; at < stream.size(); at += piece) {
            ASSERT_TRUE(client.sendRaw(stream.data() + at, std::min(piece, stream.size() - at)));
            if (piece < 100 && at % 2000 < piece)
                usleep(1000); // lets the thread read the stream as it trickles in
        }
        for (size_t i = 0; i < shapes.size(); i++) {
            Frame reply;
            ASSERT_EQ(client.recvFrame(reply, 5000), RecvResult::Ok) << "reply " << i;
            EXPECT_EQ(reply.message.type(), MSG_ECHO_REPLY);
            EXPECT_EQ(reply.message.echo(0), i);
            EXPECT_EQ(reply.message.echo(4), 0x5a5a5a5au);
        }
    }
}

// A large body on a TCP socket is waited for with the socket's low-water mark raised. It
// must arrive whole however it comes, also when the socket's receive buffer is locked
// smaller than the mark, and the mark must be 1 again after it: a small frame that follows
// alone would otherwise wait for bytes that never come.
TEST_F(FramingTest, ALargeBodyOnTcpArrivesWholeAndTheSmallFrameBehindItIsNotHeldBack)
{
    struct Case {
        const char *what;
        int lockedBuffer; // SO_RCVBUF of the daemon's end; 0: as the kernel sizes it
        size_t piece;
    } cases[] = {
        {"sent whole", 0, SIZE_MAX},
        {"sent in pieces of 40000 bytes", 0, 40000},
        {"sent whole to a receive buffer locked at 16 KiB", 16384, SIZE_MAX},
    };
    const size_t bodySize = 2 * 1024 * 1024 + 123; // beyond the largest mark, so it takes two waits
    auto large = testclient::encodeFrame(numberedMessage(MSG_ECHO, 1, bodySize, false), false);
    auto small = testclient::encodeFrame(numberedMessage(MSG_ECHO, 2, 0, false), false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Client client;
        int daemonEnd = -1;
        start(client, true, &daemonEnd);
        ASSERT_GE(daemonEnd, 0);
        if (c.lockedBuffer) {
            ASSERT_EQ(setsockopt(daemonEnd, SOL_SOCKET, SO_RCVBUF, &c.lockedBuffer, sizeof c.lockedBuffer), 0);
        }
        for (size_t at = 0; at < large.size(); at += c.piece) {
            ASSERT_TRUE(client.sendRaw(large.data() + at, std::min(c.piece, large.size() - at)));
            if (c.piece != SIZE_MAX)
                usleep(2000);
        }
        ASSERT_TRUE(client.sendRaw(small.data(), small.size()));
        for (uint32_t echo : {1u, 2u}) {
            Frame reply;
            ASSERT_EQ(client.recvFrame(reply, 20000), RecvResult::Ok) << "reply " << echo;
            EXPECT_EQ(reply.message.type(), MSG_ECHO_REPLY);
            EXPECT_EQ(reply.message.echo(0), echo);
        }
        int mark = 0;
        socklen_t size = sizeof mark;
        ASSERT_EQ(getsockopt(daemonEnd, SOL_SOCKET, SO_RCVLOWAT, &mark, &size), 0);
        EXPECT_EQ(mark, 1);
    }
}

// What the recording protocol below was given, and the request buffer it holds, as an OUT
// transfer does until its reply leaves.
struct Recorded {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> messages;
    uint16_t connId = 0;
    void *held = nullptr;
};
Recorded recorded;

void recordDispatch(uint16_t connId, const Message *message)
{
    const uint8_t *bytes = Message_bytes(message);
    std::lock_guard<std::mutex> hold(recorded.lock);
    recorded.messages.emplace_back(bytes, bytes + Message_totalSize(message));
    void *taken = TCPServer_takeRequestBuffer(connId, message);
    TCPServer_giveBackRequestBuffer(connId, recorded.held);
    recorded.held = taken;
    recorded.connId = connId;
}

// A stream of requests of one size is read a frame at a time in one call each, header and
// body together; whatever a read takes in besides, and frames of another size, must still
// come out whole and in order, with the request buffers taken and given back meanwhile.
TEST_F(FramingTest, FramesReadWithTheirHeaderInOneCallArriveWholeWhateverFollowsThem)
{
    static const TCPServerProtocol recording = {nullptr, nullptr, recordDispatch};
    struct Swap {
        const TCPServerProtocol *real = Connection_protocol();
        Swap() { TCPServer_setProtocol(&recording); }
        ~Swap() { TCPServer_setProtocol(real); }
    } swap;
    const std::vector<std::pair<size_t, bool>> shapes = {
        {16384, false}, {16384, false}, {16384, false}, {5000, false}, {16384, false}, {20000, false},
        {20000, false}, {7, false},     {20000, false}, {70000, false}, {70000, false}, {16384, true},
        {16384, false}, {4064, false},  {4064, false},  {16384, false}, {0, false},     {16384, false}};
    std::vector<std::vector<uint8_t>> expected;
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < shapes.size(); i++) {
        auto message = numberedMessage(MSG_BULK_TRANSFER, i, shapes[i].first, shapes[i].second);
        expected.push_back(message.bytes);
        auto frame = testclient::encodeFrame(message, shapes[i].second);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (size_t piece : {stream.size(), size_t(16384 + 33 + 8), size_t(4099), size_t(3)}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
        {
            std::lock_guard<std::mutex> hold(recorded.lock);
            recorded.messages.clear();
        }
        Client client;
        uint16_t id = start(client);
        for (size_t at = 0; at < stream.size(); at += piece) {
            ASSERT_TRUE(client.sendRaw(stream.data() + at, std::min(piece, stream.size() - at)));
            if ((at / piece) % 64 == 0)
                usleep(1000); // lets the thread read some of the pieces as they come
        }
        for (int i = 0; i < 1000; i++) {
            {
                std::lock_guard<std::mutex> hold(recorded.lock);
                if (recorded.messages.size() >= shapes.size())
                    break;
            }
            usleep(10000);
        }
        {
            std::lock_guard<std::mutex> hold(recorded.lock);
            ASSERT_EQ(recorded.messages.size(), shapes.size());
            for (size_t i = 0; i < shapes.size(); i++)
                EXPECT_TRUE(recorded.messages[i] == expected[i]) << "message " << i;
            TCPServer_giveBackRequestBuffer(recorded.connId, recorded.held);
            recorded.held = nullptr;
        }
        TCPServer_removeConnection(id, "server shutdown");
    }
}

TEST_F(FramingTest, InconsistentFramesEndTheReceiveThreadWithoutDispatch)
{
    auto echo = testclient::makeMessage(MSG_ECHO, kEcho, 0, std::vector<uint8_t>(7, 0));
    // An LZ4 block of the 40-byte echo, announced one byte longer than it decodes to.
    std::vector<uint8_t> block(LZ4_compressBound(40));
    int blockSize = LZ4_compress_default(reinterpret_cast<const char *>(echo.bytes.data()),
                                         reinterpret_cast<char *>(block.data()), 40, static_cast<int>(block.size()));
    block.resize(static_cast<size_t>(blockSize));
    auto hugePayload = testclient::makeMessage(MSG_ECHO, kEcho);
    testclient::putU32(hugePayload.bytes.data() + 29, 0xFFFFFFF0u);
    auto oneShort = testclient::makeMessage(MSG_ECHO, kEcho, 0, std::vector<uint8_t>(8, 0));
    testclient::putU32(oneShort.bytes.data() + 29, 9);

    const std::vector<RefusedFrame> cases = {
        {"uncompressed above limit", frameHeader(0, kLimit + 1),
         "Error received message is too big (comp=0, uncomp=9437185)"},
        {"compressed above limit", frameHeader(kLimit + 1, 40),
         "Error received message is too big (comp=9437185, uncomp=40)"},
        {"empty frame", frameHeader(0, 0), "Error received message is too small (comp=0, uncomp=0)"},
        {"shorter than a header", concat(frameHeader(0, 32), std::vector<uint8_t>(32, 2)),
         "Error received message is too small (comp=0, uncomp=32)"},
        {"block decodes shorter", concat(frameHeader(static_cast<uint32_t>(blockSize), 41), block),
         "Error decompressing message"},
        {"not an LZ4 block", concat(frameHeader(10, 40), std::vector<uint8_t>(10, 0xFF)),
         "Error decompressing message"},
        {"payload length beyond the message", concat(frameHeader(0, 33), hugePayload.bytes),
         "Error received message is inconsistent (payload=4294967280, uncomp=33)"},
        {"payload one byte beyond", concat(frameHeader(0, 41), oneShort.bytes),
         "Error received message is inconsistent (payload=9, uncomp=41)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Client client;
        uint16_t id = start(client);
        ASSERT_TRUE(client.sendRaw(c.bytes.data(), c.bytes.size()));
        EXPECT_TRUE(log.waitFor(c.line)) << log.text();
        EXPECT_TRUE(waitFlag(id, FLAG_RECEIVE_ENDED));
        Frame reply;
        EXPECT_EQ(client.recvFrame(reply, 100), RecvResult::Timeout);
        EXPECT_EQ(log.count("LOG_ERR"), 1u) << log.text();
        TCPServer_removeConnection(id, "server shutdown");
    }
}

TEST_F(FramingTest, OversizedHeaderIsRefusedBeforeAnyBodyByte)
{
    LogCapture log;
    Client client;
    uint16_t id = start(client);
    auto header = frameHeader(0, kLimit + 1);
    ASSERT_TRUE(client.sendRaw(header.data(), header.size()));
    ASSERT_TRUE(log.waitFor("Error received message is too big (comp=0, uncomp=9437185)"));
    ASSERT_TRUE(waitFlag(id, FLAG_RECEIVE_ENDED));
    // Bytes written afterwards stay unread in the socket: the thread read nothing more.
    ASSERT_TRUE(client.sendRaw("abcd", 4));
    usleep(50000);
    int socket = Connection_getSocket(id);
    char buffer[8];
    EXPECT_EQ(recv(socket, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK), 4);
}

TEST_F(FramingTest, AFrameOfExactlyTheLimitIsAccepted)
{
    Client client;
    start(client);
    auto request = testclient::makeMessage(MSG_ECHO, kEcho, 5, std::vector<uint8_t>(kLimit - 33, 0x61));
    ASSERT_TRUE(client.send(request, false));
    Frame reply;
    ASSERT_EQ(client.recvFrame(reply, 20000), RecvResult::Ok);
    EXPECT_EQ(reply.message.type(), MSG_ECHO_REPLY);
    EXPECT_EQ(reply.message.address(), 5u);
}

TEST_F(FramingTest, TraceLinesNameEveryFrame)
{
    TCPServer_cleanup();
    Config_setString("TraceMsgs", "1");
    ASSERT_EQ(TCPServer_init(), 1);
    Config_remove("TraceMsgs");
    LogCapture log;
    Client client;
    start(client);
    ASSERT_TRUE(client.send(testclient::makeMessage(MSG_BLANK_QUERY, kEcho, 77), false));
    Frame frame;
    ASSERT_EQ(client.recvFrame(frame, 5000), RecvResult::Ok);
    EXPECT_TRUE(log.waitFor("rx:t=33,a=77,s=0"));
    EXPECT_TRUE(log.waitFor("tx:t=34,a=77,s=12"));
}

TEST_F(FramingTest, PeerCloseIsLoggedByTheReceiveThread)
{
    {
        LogCapture log;
        Client client;
        uint16_t id = start(client);
        client.close();
        EXPECT_TRUE(log.waitFor("Connection " + std::to_string(id) + " remotely disconnected gracefully (rx msg size)"));
        EXPECT_TRUE(waitFlag(id, FLAG_RECEIVE_ENDED));
        // The connection stays until it is removed.
        EXPECT_EQ(Connection_getFlag(id, FLAG_CLOSING), 0);
    }
    {
        LogCapture log;
        Client client;
        uint16_t id = start(client);
        auto partial = frameHeader(0, 40);
        partial.resize(20, 0);
        ASSERT_TRUE(client.sendRaw(partial.data(), partial.size()));
        client.close();
        EXPECT_TRUE(log.waitFor("Connection " + std::to_string(id) +
                                " remotely disconnected gracefully in the middle of a frame (rx msg data)\n"));
        EXPECT_TRUE(waitFlag(id, FLAG_RECEIVE_ENDED));
        EXPECT_EQ(log.text().find("didnt complete"), std::string::npos) << log.text();
    }
}

TEST_F(FramingTest, RemovalIsQuietAndJoinsEveryThread)
{
    LogCapture log;
    int baseline = threadCountAtRest();
    Client client;
    uint16_t id = start(client);
    // Receive, send, ping and monitor.
    EXPECT_EQ(threadCount(), baseline + 4);
    EXPECT_EQ(TCPServer_removeConnection(id, "server shutdown"), 1);
    EXPECT_EQ(threadCountAfterJoins(baseline), baseline);
    EXPECT_TRUE(client.waitClosed(2000));
    EXPECT_FALSE(log.contains("disconnected"));
    EXPECT_FALSE(log.contains("didnt complete"));
}

} // namespace
