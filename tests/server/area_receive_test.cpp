// OUT data received straight into areas: which requests go there, that every other frame
// still arrives whole and in order, and that every area taken goes back.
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

// Whether the handler refuses this request (leaveOdd: the odd ones), and notes how many
// areas are out while it runs.
bool refusedByHandler(const uint8_t *bytes)
{
    std::lock_guard<std::mutex> hold(fakeAreas.lock);
    fakeAreas.mostOut = std::max(fakeAreas.mostOut, fakeAreas.taken - fakeAreas.givenBack);
    return fakeAreas.leaveOdd && Message_getU32(bytes, MESSAGE_ECHO_OFFSET) % 2 == 1;
}

void noteSeen(std::vector<uint8_t> seen, bool inArea)
{
    std::lock_guard<std::mutex> hold(fakeAreas.lock);
    fakeAreas.messages.push_back(std::move(seen));
    fakeAreas.inArea.push_back(inArea);
}

// A message with all its bytes. A request the handler refuses (leaveOdd) is read only as
// far as its fixed part, as the bulk handler does.
void wholeDispatch(uint16_t, const Message *message)
{
    const uint8_t *bytes = Message_bytes(message);
    bool leave = refusedByHandler(bytes);
    noteSeen(std::vector<uint8_t>(bytes, bytes + (leave ? 46 : Message_totalSize(message))), false);
}

// A request whose data went to an area: takes the area as the bulk handler does, reads the
// fixed part from the message and the data from the area. A refused one leaves its area.
void inAreaDispatch(uint16_t, OutDataInArea *request)
{
    const uint8_t *bytes = Message_bytes(request->message);
    bool leave = refusedByHandler(bytes);
    uint8_t *data = nullptr;
    void *area = leave ? nullptr : OutDataInArea_take(request, &data);
    std::vector<uint8_t> seen(bytes, bytes + request->held);
    if (area)
        seen.insert(seen.end(), data, data + request->length);
    noteSeen(std::move(seen), area != nullptr);
    if (area) {
        // As a transfer's completion does, later.
        std::lock_guard<std::mutex> hold(fakeAreas.lock);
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

// For a test's life: messages go to wholeDispatch, OUT data to the fake areas, and the
// requests whose data is in one to inAreaDispatch (or the given handler).
struct FakeAreasInstalled {
    const TCPServerProtocol *real = Connection_protocol();
    explicit FakeAreasInstalled(void (*inArea)(uint16_t, OutDataInArea *) = inAreaDispatch)
    {
        static const TCPServerProtocol recording = {nullptr, nullptr, wholeDispatch};
        static OutDataAreas areas = {fakeLocate, fakeTake, fakeGiveBack, nullptr};
        areas.dispatch = inArea;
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
// disagrees with its message, a compressed frame, one of less than 4 KiB (the usual read
// takes it in whole), or no area to be had, each arrive whole and in order as before,
// however the stream is cut, and every area taken goes back.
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
        {6, 200000, 2, 0, false}, {6, 4096, 2, 0, false}, {6, 4096, 2, 0, false},  {6, 4095, 2, 0, false},
        {6, 4095, 2, 0, false}};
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
                                         false, false, false, true,  true,  false, false, false, true,
                                         false, false};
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
    // Every request after the first had its data in an area (and one was taken, and given
    // back, at each look for a request that had not come yet); the odd ones were left.
    EXPECT_GE(fakeAreas.taken, static_cast<int>(kRequests - 1));
    EXPECT_EQ(std::count(fakeAreas.inArea.begin(), fakeAreas.inArea.end(), true), 3);
    EXPECT_EQ(fakeAreas.givenBack, fakeAreas.taken);
    EXPECT_EQ(fakeAreas.mostOut, 1);
}

// The wait for a client's next request lasts as long as the client is silent: no area is
// held across it, whether the request is a while in coming or never comes. Once it has
// come, its data still goes to an area.
TEST_F(FramingTest, NoAreaIsHeldWhileTheThreadWaitsForTheNextRequest)
{
    FakeAreasInstalled installed;
    resetFakeAreas(false);
    std::vector<std::vector<uint8_t>> expected;
    Client client;
    uint16_t id = start(client);
    for (size_t i = 0; i < 4; i++) {
        auto message = outRequest(i, 5, 16384);
        expected.push_back(message.bytes);
        ASSERT_TRUE(client.send(message, false));
        waitForMessages(i + 1);
        // The thread goes on to wait for the next request, the last one's for good.
        bool allBack = false;
        for (int t = 0; t < 500 && !allBack; t++) {
            {
                std::lock_guard<std::mutex> hold(fakeAreas.lock);
                allBack = fakeAreas.taken == fakeAreas.givenBack;
            }
            if (!allBack)
                usleep(10000);
        }
        EXPECT_TRUE(allBack) << "an area is held after request " << i;
    }
    TCPServer_removeConnection(id, "server shutdown");
    checkOutcome(expected, {false, true, true, true}, false, true);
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

// What inAreaOnAnotherThread found of each request: its fixed part held, its sizes adding
// up to what it announces, and its area taken once only.
std::vector<bool> requestsSayWhereTheirDataIs;

// Takes a request's area on a thread of its own, as a handler that passes the request on
// would: everything it needs is in the request.
void inAreaOnAnotherThread(uint16_t, OutDataInArea *request)
{
    std::vector<uint8_t> seen;
    bool sound = false;
    std::thread taker([&] {
        const uint8_t *bytes = Message_bytes(request->message);
        uint8_t *data = nullptr;
        void *area = OutDataInArea_take(request, &data);
        uint8_t *again = nullptr;
        sound = area && request->held == 46 && data == static_cast<std::vector<uint8_t> *>(area)->data() &&
                request->held + static_cast<uint64_t>(request->length) == Message_totalSize(request->message) &&
                !OutDataInArea_take(request, &again);
        seen.assign(bytes, bytes + request->held);
        if (area)
            seen.insert(seen.end(), data, data + request->length);
        std::lock_guard<std::mutex> hold(fakeAreas.lock);
        if (area) {
            fakeAreas.givenBack++;
            delete static_cast<std::vector<uint8_t> *>(area);
        }
    });
    taker.join();
    requestsSayWhereTheirDataIs.push_back(sound);
    noteSeen(std::move(seen), true);
}

// A request whose data went to an area says so itself: its handler may take the area on
// any thread (nothing of the receive thread is asked), the message holds the header and
// fixed part, and what it holds and the data add up to what it announces. Every other
// message, plain or compressed, reaches the protocol's dispatch holding every byte it
// announces.
TEST_F(FramingTest, ARequestWhoseDataWentToAnAreaSaysSoItselfAndEveryOtherMessageHoldsWhatItAnnounces)
{
    FakeAreasInstalled installed(inAreaOnAnotherThread);
    resetFakeAreas(false);
    requestsSayWhereTheirDataIs.clear();
    const bool compressedAt[] = {false, false, false, false, true, false, false};
    const std::vector<bool> inArea = {false, true, true, true, false, false, true};
    std::vector<std::vector<uint8_t>> expected;
    Client client;
    uint16_t id = start(client);
    for (size_t i = 0; i < std::size(compressedAt); i++) {
        auto message = outRequest(i, 5, 16384);
        if (compressedAt[i])
            std::fill(message.bytes.begin() + 46, message.bytes.end(), 0);
        expected.push_back(message.bytes);
        ASSERT_TRUE(client.send(message, compressedAt[i]));
        waitForMessages(i + 1);
    }
    TCPServer_removeConnection(id, "server shutdown");
    checkOutcome(expected, inArea, false, true);
    EXPECT_EQ(requestsSayWhereTheirDataIs, std::vector<bool>(3 + 1, true));
}

} // namespace
