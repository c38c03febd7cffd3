#include "client/log_capture.h"
#include "client/test_client.h"
#include "server/message.h"
#include "server/server_fixture.h"

#include <gtest/gtest.h>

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

// The protocol's frame limit; peers rely on the value itself.
static_assert(FRAME_LIMIT == 9437184);
constexpr uint32_t kLimit = FRAME_LIMIT;

class FramingTest : public ServerTableTest {
protected:
    static std::vector<uint8_t> frameHeader(uint32_t compressed, uint32_t uncompressed)
    {
        std::vector<uint8_t> h(8);
        testclient::putU32(h.data(), compressed);
        testclient::putU32(h.data() + 4, uncompressed);
        return h;
    }
    static bool waitFlag(uint16_t id, ConnectionFlag flag)
    {
        for (int i = 0; i < 500; i++) {
            if (Connection_getFlag(id, flag))
                return true;
            usleep(10000);
        }
        return false;
    }
    // The CompressionLimit that connections made from now on use; NULL: the default.
    static void useCompressionLimit(const char *limit)
    {
        if (limit)
            Config_setString("CompressionLimit", limit);
        else
            Config_remove("CompressionLimit");
    }
    void TearDown() override
    {
        Config_remove("CompressionLimit");
        ServerTableTest::TearDown();
    }
};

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

// Areas of a fake device memory for OUT data, and what the recording protocol below saw.
struct FakeAreas {
    std::mutex lock;
    bool refuse = false;
    // The handler leaves the areas of the requests numbered odd, as one that refuses its request.
    bool leaveOdd = false;
    int taken = 0;
    int givenBack = 0;
    // The most areas out (taken, not given back) when a request was dispatched, its own included.
    int mostOut = 0;
    std::vector<std::vector<uint8_t>> messages; // as the handler reads them
    std::vector<bool> inArea;
};
FakeAreas fakeAreas;

// A bulk OUT request (endpoint 2) of length data bytes to address, its declared length
// off by `declaredOff`.
testclient::Message outRequest(size_t i, uint32_t address, uint32_t length, uint8_t endpoint = 0x02,
                               int declaredOff = 0)
{
    uint32_t echo[5] = {static_cast<uint32_t>(i), 0, 0, 0, 0x5a5a5a5a};
    std::vector<uint8_t> payload(13 + length);
    payload[0] = endpoint;
    payload[5] = 3; // bulk
    testclient::putU32(payload.data() + 9, static_cast<uint32_t>(static_cast<int64_t>(length) + declaredOff));
    for (size_t b = 13; b < payload.size(); b++)
        payload[b] = static_cast<uint8_t>(b * 131 + i);
    return testclient::makeMessage(MSG_BULK_TRANSFER, echo, address, payload);
}

uint32_t fakeLocate(const uint8_t *message, uint32_t available, OutDataPlace *place)
{
    if (available < 46 || message[0] != MSG_BULK_TRANSFER || (message[33] & 0x80) != 0)
        return 0;
    uint32_t declared = Message_getU32(message, 42);
    if (Message_getU32(message, MESSAGE_LENGTH_OFFSET) != 13ull + declared || declared == 0)
        return 0;
    place->address = Message_getU32(message, MESSAGE_ADDRESS_OFFSET);
    place->endpoint = message[33];
    place->length = declared;
    return 46;
}

void *fakeTake(uint16_t, const OutDataPlace *place, uint8_t **data)
{
    std::lock_guard<std::mutex> hold(fakeAreas.lock);
    if (fakeAreas.refuse)
        return nullptr;
    fakeAreas.taken++;
    auto *area = new std::vector<uint8_t>(place->length, 0xee);
    *data = area->data();
    return area;
}

void fakeGiveBack(void *area)
{
    std::lock_guard<std::mutex> hold(fakeAreas.lock);
    fakeAreas.givenBack++;
    delete static_cast<std::vector<uint8_t> *>(area);
}

// Takes the area as the bulk handler does, reads the request's fixed part from the
// message and its data from the area; other messages are read whole. A request whose area
// it leaves (leaveOdd) is refused: of it only the fixed part is read, as the handler does.
void areaDispatch(uint16_t connId, const Message *message)
{
    const uint8_t *bytes = Message_bytes(message);
    bool leave = false;
    {
        std::lock_guard<std::mutex> hold(fakeAreas.lock);
        fakeAreas.mostOut = std::max(fakeAreas.mostOut, fakeAreas.taken - fakeAreas.givenBack);
        leave = fakeAreas.leaveOdd && Message_getU32(bytes, MESSAGE_ECHO_OFFSET) % 2 == 1;
    }
    uint8_t *data = nullptr;
    void *area = leave ? nullptr : TCPServer_takeOutArea(connId, message, &data);
    std::vector<uint8_t> seen;
    if (area) {
        seen.assign(bytes, bytes + 46);
        seen.insert(seen.end(), data, data + (Message_totalSize(message) - 46));
    } else if (leave) {
        seen.assign(bytes, bytes + 46);
    } else {
        seen.assign(bytes, bytes + Message_totalSize(message));
    }
    std::lock_guard<std::mutex> hold(fakeAreas.lock);
    fakeAreas.messages.push_back(seen);
    fakeAreas.inArea.push_back(area != nullptr);
    if (area) {
        // As a transfer's completion does, later.
        fakeAreas.givenBack++;
        delete static_cast<std::vector<uint8_t> *>(area);
    }
}

void waitForMessages(size_t count)
{
    for (int i = 0; i < 1000; i++) {
        {
            std::lock_guard<std::mutex> hold(fakeAreas.lock);
            if (fakeAreas.messages.size() >= count)
                return;
        }
        usleep(5000);
    }
}

// Every message arrived whole and in order, every area taken went back, none but the
// predicted ones used an area, and when `known` every predicted one did.
void checkOutcome(const std::vector<std::vector<uint8_t>> &expected, const std::vector<bool> &predicted, bool refuse,
                  bool known)
{
    std::lock_guard<std::mutex> hold(fakeAreas.lock);
    ASSERT_EQ(fakeAreas.messages.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_TRUE(fakeAreas.messages[i] == expected[i]) << "message " << i;
    EXPECT_EQ(fakeAreas.givenBack, fakeAreas.taken);
    for (size_t i = 0; i < expected.size(); i++) {
        if (refuse || !predicted[i]) {
            EXPECT_FALSE(fakeAreas.inArea[i]) << "message " << i;
        } else if (known) {
            EXPECT_TRUE(fakeAreas.inArea[i]) << "message " << i;
        }
    }
}

// The fake areas afresh, refusing every take when refuse is set.
void resetFakeAreas(bool refuse)
{
    std::lock_guard<std::mutex> hold(fakeAreas.lock);
    fakeAreas.refuse = refuse;
    fakeAreas.leaveOdd = false;
    fakeAreas.taken = fakeAreas.givenBack = fakeAreas.mostOut = 0;
    fakeAreas.messages.clear();
    fakeAreas.inArea.clear();
}

// For a test's life: messages go to areaDispatch and OUT data to the fake areas.
struct FakeAreasInstalled {
    const TCPServerProtocol *real = Connection_protocol();
    FakeAreasInstalled()
    {
        static const TCPServerProtocol recording = {nullptr, nullptr, areaDispatch};
        static const OutDataAreas areas = {fakeLocate, fakeTake, fakeGiveBack};
        TCPServer_setProtocol(&recording);
        TCPServer_setOutDataAreas(&areas);
    }
    ~FakeAreasInstalled()
    {
        TCPServer_setOutDataAreas(nullptr);
        TCPServer_setProtocol(real);
    }
};

// A stream of OUT requests of one size and device has each one's data read straight into
// an area; a request of another size, device or direction, one whose declared length
// disagrees with its message, a compressed frame, or no area to be had, each arrive whole
// and in order as before, however the stream is cut, and every area taken goes back.
TEST_F(FramingTest, OutDataOfAStreamGoesToAreasAndEveryOtherFrameArrivesWhole)
{
    FakeAreasInstalled installed;
    struct Shape {
        uint32_t address, length;
        uint8_t endpoint;
        int declaredOff;
        bool compress;
    };
    const std::vector<Shape> shapes = {
        {5, 16384, 2, 0, false}, {5, 16384, 2, 0, false}, {5, 16384, 2, 0, false},   {6, 16384, 2, 0, false},
        {6, 16384, 2, 0, false}, {6, 20000, 2, 0, false}, {6, 20000, 2, 0, false},   {6, 20000, 0x81, 0, false},
        {6, 20000, 2, 0, false}, {6, 20000, 2, 0, true},  {6, 20000, 2, -1, false},  {6, 20000, 2, 0, false},
        {6, 200000, 2, 0, false}, {6, 200000, 2, 0, false}, {6, 200000, 2, 0, false}, {6, 100, 2, 0, false},
        {6, 200000, 2, 0, false}, {6, 4096, 2, 0, false}, {6, 4096, 2, 0, false}};
    std::vector<std::vector<uint8_t>> expected;
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < shapes.size(); i++) {
        const Shape &shape = shapes[i];
        auto message = outRequest(i, shape.address, shape.length, shape.endpoint, shape.declaredOff);
        expected.push_back(message.bytes);
        auto frame = testclient::encodeFrame(message, shape.compress);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Frame by frame (each sent once the one before was dispatched), which of them go to an
    // area is known: those that match the plain request before them.
    const std::vector<bool> predicted = {false, true,  true,  false, true,  false, true, false, false, false,
                                         false, false, false, true,  true,  false, false, false, true};
    const size_t kFrameByFrame = 0;
    for (bool refuse : {false, true}) {
        for (size_t piece : {kFrameByFrame, stream.size(), size_t(20000 + 46 + 8), size_t(4099), size_t(1000)}) {
            SCOPED_TRACE((piece == kFrameByFrame ? std::string("frame by frame")
                                                 : "pieces of " + std::to_string(piece) + " bytes") +
                         (refuse ? ", no areas" : ""));
            resetFakeAreas(refuse);
            Client client;
            uint16_t id = start(client);
            if (piece == kFrameByFrame) {
                for (size_t i = 0, at = 0; i < shapes.size(); i++) {
                    size_t size = 8 + testclient::getU32(stream.data() + at);
                    if (size == 8)
                        size += testclient::getU32(stream.data() + at + 4);
                    ASSERT_TRUE(client.sendRaw(stream.data() + at, size));
                    at += size;
                    waitForMessages(i + 1);
                }
            }
            for (size_t at = 0; piece != kFrameByFrame && at < stream.size(); at += piece) {
                ASSERT_TRUE(client.sendRaw(stream.data() + at, std::min(piece, stream.size() - at)));
                if ((at / piece) % 16 == 0)
                    usleep(1000); // lets the thread read some of the pieces as they come
            }
            waitForMessages(shapes.size());
            TCPServer_removeConnection(id, "server shutdown");
            checkOutcome(expected, predicted, refuse, piece == kFrameByFrame);
        }
    }
}

// Several requests in flight: a read that ends one request takes in the next one's header
// and fixed part, and that one's data must still go to an area. Written all at once
// before the thread reads, every request that matches the plain request before it has its
// data in an area; cut anywhere, with other frames among them, every message still
// arrives whole and in order, and every area taken goes back.
TEST_F(FramingTest, PipelinedOutDataOfAStreamGoesToAreasAndEveryOtherFrameArrivesWhole)
{
    FakeAreasInstalled installed;
    // A request of length 0 has no data; predicted: it matches the plain request before it.
    struct Shape {
        uint32_t address, length;
        uint8_t endpoint;
        bool compress;
        bool predicted;
    };
    const std::vector<Shape> shapes = {
        {5, 12288, 2, false, false}, {5, 12288, 2, false, true},  {5, 12288, 2, false, true},
        {5, 12288, 2, false, true},  {5, 0, 2, false, false},     {5, 12288, 2, false, false},
        {5, 12288, 2, false, true},  {5, 6000, 2, false, false},  {5, 6000, 2, false, true},
        {7, 6000, 2, false, false},  {7, 6000, 2, true, false},   {7, 6000, 2, false, false},
        {7, 6000, 2, false, true},   {7, 4096, 2, false, false},  {7, 4096, 2, false, true},
        {7, 4096, 2, false, true},   {7, 5000, 2, false, false},  {7, 5000, 2, false, true},
        {7, 5000, 0x81, false, false}, {7, 5000, 2, false, false}, {7, 5000, 2, false, true}};
    std::vector<std::vector<uint8_t>> expected;
    std::vector<bool> predicted;
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < shapes.size(); i++) {
        auto message = outRequest(i, shapes[i].address, shapes[i].length, shapes[i].endpoint);
        expected.push_back(message.bytes);
        predicted.push_back(shapes[i].predicted);
        auto frame = testclient::encodeFrame(message, shapes[i].compress);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Well within what a socket pair holds before anyone reads.
    ASSERT_LT(stream.size(), 150000u);
    const size_t kBeforeTheReader = 0;
    const size_t kRequest = 8 + 46 + 12288;
    for (bool refuse : {false, true}) {
        // Cuts inside the next request's header, inside its fixed part, just behind it, and
        // a few bytes into its data.
        for (size_t piece : {kBeforeTheReader, kRequest + 5, kRequest + 30, kRequest + 54, kRequest + 60,
                             size_t(8 + 46 + 7), size_t(4099)}) {
            SCOPED_TRACE((piece == kBeforeTheReader ? std::string("all before the reader")
                                                    : "pieces of " + std::to_string(piece) + " bytes") +
                         (refuse ? ", no areas" : ""));
            resetFakeAreas(refuse);
            Client client;
            uint16_t id = 0;
            if (piece == kBeforeTheReader) {
                int peer = -1;
                id = addSocketPairConnection(&peer);
                ASSERT_NE(id, 0);
                client.adopt(peer);
                ASSERT_TRUE(client.sendRaw(stream.data(), stream.size()));
                ASSERT_EQ(Connection_startThreads(id), 1);
            } else {
                id = start(client);
                for (size_t at = 0; at < stream.size(); at += piece) {
                    ASSERT_TRUE(client.sendRaw(stream.data() + at, std::min(piece, stream.size() - at)));
                    if (piece > 4099 || (at / piece) % 8 == 0)
                        usleep(1000); // lets the thread read the pieces as they come
                }
            }
            waitForMessages(shapes.size());
            TCPServer_removeConnection(id, "server shutdown");
            checkOutcome(expected, predicted, refuse, piece == kBeforeTheReader);
        }
    }
}

// A connection on a socket pair whose receive thread starts only when the test says; the
// test writes into client meanwhile.
struct UnstartedConnection {
    Client client;
    uint16_t id = 0;
    UnstartedConnection()
    {
        int peer = -1;
        id = addSocketPairConnection(&peer);
        client.adopt(peer);
    }
};

// The request's frame as bytes, its header announcing `extra` bytes more than the message,
// which follow it (a frame may carry bytes behind its message; they are not read).
std::vector<uint8_t> frameWithTrailer(const testclient::Message &message, uint32_t extra)
{
    auto frame = testclient::encodeFrame(message, false);
    testclient::putU32(frame.data() + 4, testclient::getU32(frame.data() + 4) + extra);
    frame.insert(frame.end(), extra, 0xff);
    return frame;
}

// With several requests in flight, the read that ends one request may take in only part of
// the next one's header and fixed part. That request must wait for the rest of them before
// anything of it is read into an area: its fixed part is not in the read-ahead yet, and what
// lies there beyond the bytes read is the request before it (the same device, endpoint and
// length), which would be taken for it, and its data read from past the read-ahead.
TEST_F(FramingTest, APipelinedRequestWhoseFixedPartHasNotFullyArrivedWaitsForIt)
{
    FakeAreasInstalled installed;
    resetFakeAreas(false);
    std::vector<std::vector<uint8_t>> frames, expected;
    for (size_t i = 0; i < 5; i++) {
        auto message = outRequest(i, 5, 12288);
        expected.push_back(message.bytes);
        frames.push_back(testclient::encodeFrame(message, false));
    }
    const size_t kFixed = 8 + 46;
    // Each write goes once the request before it was dispatched; the receive thread then
    // waits in its read, and takes in the whole write at once. The first request predicts
    // the next ones; each read of a request takes in the next one's header and fixed part,
    // the last such read only 30 bytes of them.
    struct Write {
        size_t frame, from;  // a frame from byte `from` to its end,
        size_t next, nextTo; // then the first nextTo bytes of frame `next`
    };
    const Write writes[] = {{0, 0, 0, 0}, {1, 0, 2, kFixed}, {2, kFixed, 3, kFixed}, {3, kFixed, 4, 30}, {4, 30, 0, 0}};
    Client client;
    uint16_t id = start(client);
    for (size_t w = 0; w < std::size(writes); w++) {
        const Write &write = writes[w];
        const auto &frame = frames[write.frame];
        std::vector<uint8_t> bytes(frame.begin() + static_cast<long>(write.from), frame.end());
        const auto &next = frames[write.next];
        bytes.insert(bytes.end(), next.begin(), next.begin() + static_cast<long>(write.nextTo));
        ASSERT_TRUE(client.sendRaw(bytes.data(), bytes.size()));
        waitForMessages(w + 1);
    }
    TCPServer_removeConnection(id, "server shutdown");
    // The last one went the usual way.
    checkOutcome(expected, {false, true, true, true, false}, false, true);
}

// The handler of a request refused before its transfer leaves the area that holds the
// request's data: it goes back as soon as the handler returns, so no more than the one
// of the request being dispatched is ever out, and none is left at the end.
TEST_F(FramingTest, AnAreaTheHandlerDidNotTakeGoesBackWhenTheHandlerReturns)
{
    FakeAreasInstalled installed;
    resetFakeAreas(false);
    {
        std::lock_guard<std::mutex> hold(fakeAreas.lock);
        fakeAreas.leaveOdd = true;
    }
    const size_t kRequests = 8;
    std::vector<std::vector<uint8_t>> expected;
    Client client;
    uint16_t id = start(client);
    for (size_t i = 0; i < kRequests; i++) {
        auto message = outRequest(i, 5, 12288);
        expected.push_back(message.bytes);
        if (i % 2 == 1)
            expected.back().resize(46);
        ASSERT_TRUE(client.send(message, false));
        waitForMessages(i + 1);
    }
    TCPServer_removeConnection(id, "server shutdown");
    std::lock_guard<std::mutex> hold(fakeAreas.lock);
    ASSERT_EQ(fakeAreas.messages.size(), kRequests);
    for (size_t i = 0; i < kRequests; i++)
        EXPECT_TRUE(fakeAreas.messages[i] == expected[i]) << "message " << i;
    // Every request after the first had its data in an area (and one more was taken for
    // the request that the last one predicted, which never came); the odd ones were left.
    EXPECT_GE(fakeAreas.taken, static_cast<int>(kRequests - 1));
    EXPECT_EQ(std::count(fakeAreas.inArea.begin(), fakeAreas.inArea.end(), true), 3);
    EXPECT_EQ(fakeAreas.givenBack, fakeAreas.taken);
    EXPECT_EQ(fakeAreas.mostOut, 1);
}

// A frame that announces more bytes than its message (the rest of the frame follows the
// message) is not the predicted request, whatever its message says: its data is not read
// into an area, or the bytes behind the message would be taken for the next frame. Alone,
// and when its header and fixed part were read ahead with the request before it.
TEST_F(FramingTest, AFrameOfAnotherLengthThanItsPredictedRequestIsNotReadIntoAnArea)
{
    FakeAreasInstalled installed;
    std::vector<std::vector<uint8_t>> expected, frames;
    for (size_t i = 0; i < 4; i++) {
        auto message = outRequest(i, 5, 12288);
        expected.push_back(message.bytes);
        frames.push_back(i == 2 ? frameWithTrailer(message, 16) : testclient::encodeFrame(message, false));
    }
    // The request after the longer frame is predicted by none.
    const std::vector<bool> inArea = {false, true, false, false};
    for (bool readAhead : {false, true}) {
        SCOPED_TRACE(readAhead ? "read ahead with the request before it" : "frame by frame");
        resetFakeAreas(false);
        UnstartedConnection connection;
        ASSERT_NE(connection.id, 0);
        if (readAhead) {
            // All written before the thread reads: the read of the second request takes in
            // the third one's header and fixed part.
            for (const auto &frame : frames)
                ASSERT_TRUE(connection.client.sendRaw(frame.data(), frame.size()));
            ASSERT_EQ(Connection_startThreads(connection.id), 1);
        } else {
            ASSERT_EQ(Connection_startThreads(connection.id), 1);
            for (size_t i = 0; i < frames.size(); i++) {
                ASSERT_TRUE(connection.client.sendRaw(frames[i].data(), frames[i].size()));
                waitForMessages(i + 1);
            }
        }
        waitForMessages(frames.size());
        TCPServer_removeConnection(connection.id, "server shutdown");
        checkOutcome(expected, inArea, false, true);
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

struct CompressionCase {
    const char *limit;
    uint32_t payload;
    bool random;
    bool compressed;
};

TEST_F(FramingTest, MessagesAboveTheLimitLeaveCompressed)
{
    const CompressionCase cases[] = {
        {nullptr, 400, false, true},   // default 384: 433 bytes compress
        {nullptr, 351, false, false},  // exactly 384 bytes stay plain
        {nullptr, 1000, true, false},  // incompressible (header words too): sent plain
        {"-1", 5000, false, false},    // compression off
        {"0", 0, false, true},         // every message is offered: a bare header shrinks too
        {"-1", 0, false, false},
    };
    std::mt19937 random(7);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.limit ? c.limit : "default") + " " + std::to_string(c.payload));
        useCompressionLimit(c.limit);
        Client client;
        uint16_t id = start(client);
        Message *m = Message_alloc(MSG_TEXT, c.payload);
        for (uint32_t i = 0; i < c.payload; i++)
            Message_bytes(m)[33 + i] = c.random ? static_cast<uint8_t>(random()) : 'z';
        if (c.random)
            for (size_t i = 1; i < 29; i++)
                Message_bytes(m)[i] = static_cast<uint8_t>(random());
        std::vector<uint8_t> expected(Message_bytes(m), Message_bytes(m) + 33 + c.payload);
        TCPServer_send(id, m);
        Frame frame;
        ASSERT_EQ(client.recvFrame(frame, 5000), RecvResult::Ok);
        EXPECT_EQ(frame.compressedSize != 0, c.compressed) << frame.compressedSize;
        EXPECT_EQ(frame.uncompressedSize, 33 + c.payload);
        EXPECT_EQ(frame.message.bytes, expected);
        TCPServer_removeConnection(id, "server shutdown");
    }
}

TEST(CompressionProbeTest, FailedAttemptsPauseTheNextLargeMessagesLongerEachTimeUntilOneCompresses)
{
    // Outcomes of the attempts in order; after each, how many large messages go plain.
    struct Step {
        bool compressed;
        uint32_t skipsAfter;
    };
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"compressing data never pauses", {{true, 0}, {true, 0}}},
        {"failures in a row double the pause", {{false, 2}, {false, 4}, {false, 8}, {false, 16}, {false, 32}}},
        {"the pause stops growing", {{false, 2}, {false, 4}, {false, 8}, {false, 16}, {false, 32}, {false, 64},
                                     {false, 64}, {false, 64}}},
        {"one that compresses starts over", {{false, 2}, {false, 4}, {true, 0}, {false, 2}}},
    };
    const uint64_t large = 64 * 1024;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CompressionProbe probe = {};
        for (size_t i = 0; i < c.steps.size(); i++) {
            ASSERT_FALSE(CompressionProbe_skips(&probe, large)) << "attempt " << i;
            CompressionProbe_record(&probe, large, c.steps[i].compressed);
            // Small messages are always offered and leave the pause as it is.
            EXPECT_FALSE(CompressionProbe_skips(&probe, COMPRESSION_PROBE_MINIMUM));
            CompressionProbe_record(&probe, COMPRESSION_PROBE_MINIMUM, true);
            uint32_t skipped = 0;
            while (skipped <= COMPRESSION_SKIP_MAX && CompressionProbe_skips(&probe, large))
                skipped++;
            EXPECT_EQ(skipped, c.steps[i].skipsAfter) << "attempt " << i;
        }
    }
}

TEST_F(FramingTest, AfterALargeMessageThatDidNotCompressTheNextTwoLeavePlainWithoutAnAttempt)
{
    // Each message is waited for before the next is sent, so that it is sent alike by the
    // send thread or by the sender itself. Every frame, plain or compressed, must carry the
    // message exactly.
    constexpr uint32_t kPayload = 64 * 1024;
    std::mt19937 random(11);
    struct Case {
        bool random;
        bool compressed;
    } cases[] = {
        {true, false},  // LZ4 tried and failed: two large messages skip it
        {false, false}, // skipped though it would compress
        {false, false}, // skipped
        {false, true},  // tried again, compresses
        {false, true},  // the pause has ended
        {true, false},  // fails again
        {false, false}, // skipped again: two, not four, as the last attempt compressed
        {false, false},
        {false, true},
    };
    Client client;
    uint16_t id = start(client);
    uint32_t index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(index++);
        Message *m = Message_alloc(MSG_TEXT, kPayload);
        for (uint32_t i = 0; i < kPayload; i++)
            Message_bytes(m)[33 + i] = c.random ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(i / 64);
        std::vector<uint8_t> expected(Message_bytes(m), Message_bytes(m) + 33 + kPayload);
        TCPServer_send(id, m);
        Frame frame;
        ASSERT_EQ(client.recvFrame(frame, 20000), RecvResult::Ok);
        EXPECT_EQ(frame.compressedSize != 0, c.compressed) << frame.compressedSize;
        EXPECT_EQ(frame.uncompressedSize, 33 + kPayload);
        EXPECT_EQ(frame.message.bytes, expected);
    }
    TCPServer_removeConnection(id, "server shutdown");
}

// A message numbered by its sender: who sent it and its place in that sender's order.
Message *numberedMessage(uint32_t sender, uint32_t sequence, uint32_t payload)
{
    Message *m = Message_alloc(MSG_TEXT, payload);
    uint8_t *bytes = Message_bytes(m);
    testclient::putU32(bytes + 33, sender);
    testclient::putU32(bytes + 37, sequence);
    for (uint32_t i = 8; i < payload; i++)
        bytes[33 + i] = static_cast<uint8_t>(sequence + i);
    return m;
}

TEST_F(FramingTest, SendersWritingThemselvesNeverOvertakeQueuedFrames)
{
    // Small messages go straight onto the socket. Those above the compression limit wait
    // for the send thread; with compression off, large ones fill the socket, so their
    // senders leave the rest to the send thread while others queue behind them. From each
    // sender every message must still arrive whole and in order.
    struct Case {
        const char *limit;
        uint32_t large;
        bool compressed;
    } cases[] = {{nullptr, 4000, true}, {"-1", 300000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.large);
        useCompressionLimit(c.limit);
        Client client;
        uint16_t id = start(client);
        constexpr uint32_t kSenders = 3, kEach = 150;
        auto length = [&c](uint32_t sequence) { return sequence % 3 == 0 ? c.large : 8 + sequence % 50; };
        uint32_t next[kSenders] = {};
        uint32_t compressed = 0;
        {
            std::vector<std::jthread> senders; // joined even when an assertion ends the block
            for (uint32_t sender = 0; sender < kSenders; sender++)
                senders.emplace_back([id, sender, &length] {
                    for (uint32_t sequence = 0; sequence < kEach; sequence++)
                        TCPServer_send(id, numberedMessage(sender, sequence, length(sequence)));
                });
            for (uint32_t received = 0; received < kSenders * kEach; received++) {
                Frame frame;
                ASSERT_EQ(client.recvFrame(frame, 20000), RecvResult::Ok) << received;
                const uint8_t *payload = frame.message.payload();
                uint32_t sender = testclient::getU32(payload), sequence = testclient::getU32(payload + 4);
                ASSERT_LT(sender, kSenders);
                ASSERT_EQ(sequence, next[sender]) << "sender " << sender;
                ASSERT_EQ(frame.message.payloadLength(), length(sequence));
                bool intact = true;
                for (uint32_t i = 8; i < length(sequence) && intact; i++)
                    intact = payload[i] == static_cast<uint8_t>(sequence + i);
                ASSERT_TRUE(intact) << "sender " << sender << " message " << sequence;
                compressed += frame.compressedSize != 0;
                next[sender]++;
            }
        }
        EXPECT_EQ(compressed, c.compressed ? kSenders * kEach / 3 : 0u);
        TCPServer_removeConnection(id, "server shutdown");
    }
}

// The peer receives uncompressed numbered messages of these payload lengths, sequence
// numbers 0, 1, ... in order, each intact, and nothing after them.
void expectNumberedFrames(Client &client, const std::vector<uint32_t> &lengths)
{
    for (uint32_t sequence = 0; sequence < lengths.size(); sequence++) {
        Frame frame;
        ASSERT_EQ(client.recvFrame(frame, 20000), RecvResult::Ok);
        const uint8_t *payload = frame.message.payload();
        EXPECT_EQ(frame.compressedSize, 0u);
        ASSERT_EQ(frame.message.payloadLength(), lengths[sequence]);
        EXPECT_EQ(testclient::getU32(payload + 4), sequence);
        bool intact = true;
        for (uint32_t i = 8; i < lengths[sequence] && intact; i++)
            intact = payload[i] == static_cast<uint8_t>(sequence + i);
        EXPECT_TRUE(intact) << "frame " << sequence;
    }
    Frame none;
    EXPECT_EQ(client.recvFrame(none, 100), RecvResult::Timeout);
}

TEST_F(FramingTest, AFrameTheSocketTakesOnlyInPartIsFinishedBeforeTheNext)
{
    // Compression off, so the large message is written by its sender until the socket is
    // full; the send thread writes the rest, then the small one queued behind it. The
    // sender is never blocked by a peer that does not read.
    useCompressionLimit("-1");
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer);
    ASSERT_NE(id, 0);
    Client client;
    client.adopt(peer);
    // No send thread yet: what the socket did not take waits in the queue.
    TCPServer_send(id, numberedMessage(0, 0, 3 * 1024 * 1024));
    TCPServer_send(id, numberedMessage(0, 1, 20));
    int written = 0;
    ASSERT_EQ(ioctl(peer, FIONREAD, &written), 0);
    EXPECT_GT(written, 0) << "the sender wrote the frame's beginning itself";
    EXPECT_LT(written, 3 * 1024 * 1024);
    EXPECT_EQ(SyncList_count(Connection_getSendQueue(id)), 2u);
    ASSERT_EQ(Connection_startThreads(id), 1);
    expectNumberedFrames(client, {3 * 1024 * 1024, 20});
}

// The frames of a stream of bytes read from the peer, each message's sequence number in order.
std::vector<uint32_t> sequencesIn(const uint8_t *bytes, size_t length, uint32_t payload)
{
    std::vector<uint32_t> sequences;
    for (size_t at = 0; at + 8 <= length;) {
        uint32_t compressed = testclient::getU32(bytes + at), total = testclient::getU32(bytes + at + 4);
        if (compressed != 0 || total != 33 + payload || at + 8 + total > length)
            break;
        sequences.push_back(testclient::getU32(bytes + at + 8 + 37));
        at += 8 + total;
    }
    return sequences;
}

TEST_F(FramingTest, RepliesSentWhileHeldLeaveTogetherInOneWriteInOrder)
{
    // A packet socket keeps each write one record, so one read shows what one write sent.
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer, 0, SOCK_SEQPACKET);
    ASSERT_NE(id, 0);
    constexpr uint32_t kHeld = 4, kPayload = 20;
    TCPServer_holdSends();
    for (uint32_t sequence = 0; sequence < kHeld; sequence++)
        TCPServer_send(id, numberedMessage(0, sequence, kPayload));
    struct pollfd waiting = {peer, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "nothing leaves while the sends are held";
    TCPServer_releaseSends();
    std::vector<uint8_t> record(64 * 1024);
    ssize_t got = recv(peer, record.data(), record.size(), MSG_DONTWAIT);
    ASSERT_EQ(got, static_cast<ssize_t>(kHeld * (8 + 33 + kPayload))) << "all four frames in one write";
    EXPECT_EQ(sequencesIn(record.data(), static_cast<size_t>(got), kPayload), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(SyncList_count(Connection_getSendQueue(id)), 0u) << "the send thread is not needed";
    close(peer);
}

TEST_F(FramingTest, HeldRepliesLeaveAtOnceWhenTheyReach64KiB)
{
    // A large reply is not kept back for the ones completed after it: it leaves with
    // those held before it, in one write, and holding starts afresh behind it.
    // Compression off, so that the large frame may be written as it is.
    useCompressionLimit("-1");
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer, 0, SOCK_SEQPACKET);
    ASSERT_NE(id, 0);
    constexpr uint32_t kSmall = 20, kLarge = 64 * 1024;
    std::vector<uint8_t> record(256 * 1024);
    struct pollfd waiting = {peer, POLLIN, 0};
    TCPServer_holdSends();
    TCPServer_send(id, numberedMessage(0, 0, kSmall));
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a small reply is held";
    TCPServer_send(id, numberedMessage(0, 1, kLarge));
    ssize_t got = recv(peer, record.data(), record.size(), MSG_DONTWAIT);
    EXPECT_EQ(got, static_cast<ssize_t>((8 + 33 + kSmall) + (8 + 33 + kLarge))) << "both left in one write";
    TCPServer_send(id, numberedMessage(0, 2, kSmall));
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "the next small reply is held again";
    TCPServer_releaseSends();
    got = recv(peer, record.data(), record.size(), MSG_DONTWAIT);
    ASSERT_EQ(got, static_cast<ssize_t>(8 + 33 + kSmall));
    EXPECT_EQ(sequencesIn(record.data(), static_cast<size_t>(got), kSmall), (std::vector<uint32_t>{2}));
    close(peer);
}

TEST_F(FramingTest, AHeldRunTheSocketTakesOnlyInPartIsFinishedInOrderByTheSendThread)
{
    // Compression off: the large frame fills the socket, so its rest and the small frame
    // behind it go to the send thread, which writes them after what the sender wrote.
    useCompressionLimit("-1");
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer);
    ASSERT_NE(id, 0);
    Client client;
    client.adopt(peer);
    const uint32_t lengths[3] = {20, 3 * 1024 * 1024, 20};
    TCPServer_holdSends();
    for (uint32_t sequence = 0; sequence < 3; sequence++)
        TCPServer_send(id, numberedMessage(0, sequence, lengths[sequence]));
    TCPServer_releaseSends();
    int written = 0;
    ASSERT_EQ(ioctl(peer, FIONREAD, &written), 0);
    EXPECT_GT(written, static_cast<int>(8 + 33 + lengths[0])) << "the sender wrote into the large frame itself";
    EXPECT_EQ(SyncList_count(Connection_getSendQueue(id)), 2u);
    ASSERT_EQ(Connection_startThreads(id), 1);
    expectNumberedFrames(client, {lengths[0], lengths[1], lengths[2]});
}

TEST_F(FramingTest, AMessageTooBigToSendEndsTheSendThread)
{
    LogCapture log;
    Client client;
    uint16_t id = start(client);
    TCPServer_send(id, Message_alloc(MSG_TEXT, kLimit - 33 + 1));
    EXPECT_TRUE(log.waitFor("Error processing message (type 24). It is too big (9437185 bytes) to transmit"));
    EXPECT_TRUE(waitFlag(id, FLAG_SEND_ENDED));
    TCPServer_send(id, Message_alloc(MSG_TEXT, 0));
    EXPECT_EQ(SyncList_count(Connection_getSendQueue(id)), 0u);
    Frame frame;
    EXPECT_EQ(client.recvFrame(frame, 100), RecvResult::Timeout);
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
        EXPECT_TRUE(log.waitFor("Connection " + std::to_string(id) + " receiving msg data didnt complete due to error"));
    }
}

TEST_F(FramingTest, RemovalIsQuietAndJoinsEveryThread)
{
    LogCapture log;
    int baseline = threadCount();
    Client client;
    uint16_t id = start(client);
    // Receive, send, ping and monitor.
    EXPECT_EQ(threadCount(), baseline + 4);
    EXPECT_EQ(TCPServer_removeConnection(id, "server shutdown"), 1);
    EXPECT_EQ(threadCount(), baseline);
    EXPECT_TRUE(client.waitClosed(2000));
    EXPECT_FALSE(log.contains("disconnected"));
    EXPECT_FALSE(log.contains("didnt complete"));
}

} // namespace
