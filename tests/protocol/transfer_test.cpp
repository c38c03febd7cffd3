// The transfer handlers and their completions over the fake usbfs kernel: replies, the
// holder gate, the size checks made before anything is submitted, removal and requests
// in flight.
#include "usb/usb_test_support.h"

#include "devices/bindings.h"
#include "devices/device_manager.h"
#include "protocol/transfers.h"
#include "server/message.h"
#include "server/tcp_server.h"
#include "fakes/fake_tcp_server.h"
#include "usb/out_endpoint_device.h"
#include "usb/usb_device.h"
#include "usb/usbfs.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kHolder = 3;
constexpr uint16_t kOther = 9;
constexpr uint32_t kLimit = 9437184;

// A request with the echo words 1 to 5 (the first one tells requests apart), the address
// and the payload; payloadLength overrides the length field when not ~0.
Bytes request(uint8_t type, uint32_t address, const Bytes &payload, uint32_t tag = 1,
              uint32_t payloadLength = ~0u)
{
    Bytes bytes(MESSAGE_HEADER_SIZE, 0);
    bytes[0] = type;
    for (uint32_t i = 0; i < 5; i++)
        Message_putU32(bytes.data(), MESSAGE_ECHO_OFFSET + 4 * i, i == 0 ? tag : i + 1);
    Message_putU32(bytes.data(), MESSAGE_ADDRESS_OFFSET, address);
    Message_putU32(bytes.data(), MESSAGE_LENGTH_OFFSET, payloadLength == ~0u ? (uint32_t)payload.size() : payloadLength);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes controlPayload(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                     const Bytes &out = {})
{
    Bytes p(16, 0);
    p[0] = 0; // endpoint
    p[8] = bmRequestType;
    p[9] = bRequest;
    Message_putU16(p.data(), 10, wValue);
    Message_putU16(p.data(), 12, wIndex);
    Message_putU16(p.data(), 14, wLength);
    p.insert(p.end(), out.begin(), out.end());
    return p;
}

Bytes bulkPayload(uint8_t endpoint, uint32_t length, const Bytes &out = {}, uint8_t urbType = USBDEVFS_URB_TYPE_BULK)
{
    Bytes p(13, 0);
    p[0] = endpoint;
    p[5] = urbType;
    Message_putU32(p.data(), 9, length);
    p.insert(p.end(), out.begin(), out.end());
    return p;
}

Bytes isoPayload(uint8_t endpoint, uint32_t total, uint32_t count, const std::vector<uint32_t> &lengths,
                 const Bytes &out = {})
{
    Bytes p(17, 0);
    p[0] = endpoint;
    Message_putU32(p.data(), 5, total);
    Message_putU32(p.data(), 13, count);
    for (uint32_t length : lengths) {
        Bytes descriptor(12, 0);
        Message_putU32(descriptor.data(), 0, length);
        p.insert(p.end(), descriptor.begin(), descriptor.end());
    }
    p.insert(p.end(), out.begin(), out.end());
    return p;
}

int32_t i32(const Bytes &bytes, size_t offset)
{
    return (int32_t)Message_getU32(bytes.data(), offset);
}

struct TransferTest : BackendTest {
    const uint32_t address = 21;
    int fd = -1;
    void SetUp() override
    {
        BackendTest::SetUp();
        fd = addDevice(address);
        bindTo(kHolder, address);
    }
    void bindTo(uint16_t connId, uint32_t device)
    {
        Binding *binding = static_cast<Binding *>(calloc(1, sizeof(Binding)));
        binding->id = connId;
        binding->connId = connId;
        binding->address = device;
        SyncList_append(DeviceManager_bindingList(), binding);
    }
    // Hands the request to its handler as the receive thread does, with the message in a
    // block of exactly its size so that a read past it is caught.
    static void handle(uint16_t connId, const Bytes &bytes)
    {
        auto *block = static_cast<uint8_t *>(malloc(bytes.size()));
        memcpy(block, bytes.data(), bytes.size());
        const Message *message = reinterpret_cast<const Message *>(block);
        switch (bytes[0]) {
        case MSG_CONTROL_TRANSFER:
            Protocol_onControlTransfer(connId, message, bytes[0]);
            break;
        case MSG_BULK_TRANSFER:
            Protocol_onBulkTransfer(connId, message, bytes[0]);
            break;
        default:
            Protocol_onIsoTransfer(connId, message, bytes[0]);
            break;
        }
        free(block);
    }
    // Hands a bulk OUT request whose data went to an area to the protocol's handler of such
    // requests as the receive thread does, the message in a block of its fixed part alone
    // (a read of its data there is caught). Returns the area when the handler left it.
    static void *handleInArea(uint16_t connId, const Bytes &bytes, void *area, uint8_t *data)
    {
        Protocol_receiveOutDataInAreas();
        const OutDataAreas *areas = FakeTcpServer_outDataAreas();
        if (!areas || !areas->dispatch)
            return ADD_FAILURE() << "no handler of requests whose data is in an area", area;
        const uint32_t held = 46;
        auto *block = static_cast<uint8_t *>(malloc(held));
        memcpy(block, bytes.data(), held);
        OutDataInArea received = {reinterpret_cast<const Message *>(block), held, area, data,
                                  static_cast<uint32_t>(bytes.size() - held)};
        areas->dispatch(connId, &received);
        free(block);
        return received.area;
    }
    // The one reply expected (waits for it), checked against its request's header.
    Bytes onlyReply(const Bytes &req, uint16_t connId = kHolder)
    {
        EXPECT_TRUE(FakeTcpServer_waitMessages(1));
        auto sent = FakeTcpServer_messages();
        EXPECT_EQ(sent.size(), 1u);
        if (sent.empty())
            return {};
        EXPECT_EQ(sent[0].first, connId);
        const Bytes &reply = sent[0].second;
        EXPECT_EQ(reply[0], req[0] == MSG_CONTROL_TRANSFER ? 14 : req[0] + 1);
        EXPECT_TRUE(std::equal(reply.begin() + 5, reply.begin() + 29, req.begin() + 5));
        EXPECT_EQ(Message_getU32(reply.data(), MESSAGE_LENGTH_OFFSET), reply.size() - MESSAGE_HEADER_SIZE);
        return reply;
    }
};

TEST_F(TransferTest, ControlInCarriesTheSetupStatusLengthAndDataEvenWhenShort)
{
    FakeKernel_setResponder(fd, [](struct usbdevfs_urb *urb) {
        uint8_t *data = static_cast<uint8_t *>(urb->buffer) + 8;
        for (int i = 0; i < 18; i++)
            data[i] = (uint8_t)(0x40 + i);
        urb->status = 0;
        urb->actual_length = 18;
        return true;
    });
    for (uint16_t wLength : {18, 64}) {
        FakeTcpServer_clear();
        Bytes req = request(MSG_CONTROL_TRANSFER, address, controlPayload(0x80, 6, 0x0100, 0, wLength));
        handle(kHolder, req);
        Bytes reply = onlyReply(req);
        ASSERT_EQ(reply.size(), 49u + wLength);
        EXPECT_TRUE(std::equal(reply.begin() + 33, reply.begin() + 41, req.begin() + 41));
        EXPECT_EQ(i32(reply, 41), 0);
        EXPECT_EQ(i32(reply, 45), 18);
        for (int i = 0; i < 18; i++)
            EXPECT_EQ(reply[49 + i], 0x40 + i) << i;
    }
    auto submitted = FakeKernel_submitted(fd);
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_EQ(submitted[0].setup, (Bytes{0x80, 6, 0x00, 0x01, 0, 0, 18, 0}));
}

TEST_F(TransferTest, ControlOutSendsItsDataAndItsReplyCarriesNone)
{
    Bytes seen;
    FakeKernel_setResponder(fd, [&seen](struct usbdevfs_urb *urb) {
        uint8_t *buffer = static_cast<uint8_t *>(urb->buffer);
        seen.assign(buffer + 8, buffer + urb->buffer_length);
        urb->status = 0;
        urb->actual_length = urb->buffer_length - 8;
        return true;
    });
    Bytes req = request(MSG_CONTROL_TRANSFER, address, controlPayload(0x21, 9, 0x0200, 0, 4, {1, 2, 3, 4}));
    handle(kHolder, req);
    Bytes reply = onlyReply(req);
    ASSERT_EQ(reply.size(), 49u);
    EXPECT_EQ(i32(reply, 41), 0);
    EXPECT_EQ(i32(reply, 45), 4);
    EXPECT_EQ(seen, (Bytes{1, 2, 3, 4}));
}

TEST_F(TransferTest, BulkInReturnsItsDataAndBulkOutItsByteCount)
{
    Bytes written;
    FakeKernel_setResponder(fd, [&written](struct usbdevfs_urb *urb) {
        uint8_t *buffer = static_cast<uint8_t *>(urb->buffer);
        if (urb->endpoint & 0x80)
            for (int i = 0; i < urb->buffer_length; i++)
                buffer[i] = (uint8_t)i;
        else
            written.assign(buffer, buffer + urb->buffer_length);
        urb->status = 0;
        urb->actual_length = urb->buffer_length;
        return true;
    });
    Bytes in = request(MSG_BULK_TRANSFER, address, bulkPayload(0x81, 512));
    handle(kHolder, in);
    Bytes reply = onlyReply(in);
    ASSERT_EQ(reply.size(), 549u);
    EXPECT_EQ(i32(reply, 33), 512);
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(reply[37 + i], (uint8_t)i) << i;

    FakeTcpServer_clear();
    Bytes data(100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(200 - i);
    Bytes out = request(MSG_BULK_TRANSFER, address, bulkPayload(0x02, 100, data));
    handle(kHolder, out);
    reply = onlyReply(out);
    ASSERT_EQ(reply.size(), 37u);
    EXPECT_EQ(i32(reply, 33), 100);
    EXPECT_EQ(written, data);

    // An interrupt transfer takes the same path with its own URB type.
    FakeTcpServer_clear();
    Bytes interrupt = request(MSG_BULK_TRANSFER, address, bulkPayload(0x81, 8, {}, USBDEVFS_URB_TYPE_INTERRUPT));
    handle(kHolder, interrupt);
    reply = onlyReply(interrupt);
    ASSERT_EQ(reply.size(), 45u);
    EXPECT_EQ(i32(reply, 33), 8);
    auto submitted = FakeKernel_submitted(fd);
    ASSERT_EQ(submitted.size(), 3u);
    EXPECT_EQ(submitted[2].type, USBDEVFS_URB_TYPE_INTERRUPT);
}

// The OUT data of a request that the connection received into an area of the device is
// submitted from there (not from the message), and the area goes back to the device only
// with the transfer's reply; a request refused before submission leaves it untaken.
TEST_F(TransferTest, BulkOutDataReceivedIntoAnAreaIsSubmittedFromItAndTheAreaComesBackWithTheReply)
{
    FakeKernel_setMappable(fd, true);
    uint8_t *data = nullptr;
    UsbfsArea *area = Usbfs_takeArea(address, kHolder, 40000, &data);
    ASSERT_NE(area, nullptr);
    for (size_t i = 0; i < 40000; i++)
        data[i] = (uint8_t)(i * 7);
    // The message's own data differs: it must not be what reaches the device.
    Bytes out = request(MSG_BULK_TRANSFER, address, bulkPayload(0x02, 40000, Bytes(40000, 0xaa)));

    // Refused: the area stays with the receive thread. (A connection of its own: refusals
    // are logged once per connection, which another test counts.)
    const uint16_t stranger = 41;
    EXPECT_EQ(handleInArea(stranger, out, area, data), area);
    onlyReply(out, stranger);
    EXPECT_TRUE(FakeKernel_submitted(fd).empty());

    FakeTcpServer_clear();
    FakeKernel_setResponder(fd, [](struct usbdevfs_urb *) { return false; }); // held
    EXPECT_EQ(handleInArea(kHolder, out, area, data), nullptr);
    auto submitted = FakeKernel_submitted(fd);
    ASSERT_EQ(submitted.size(), 3u); // 16 KiB URBs
    Bytes written;
    for (const FakeSubmitted &urb : submitted) {
        EXPECT_TRUE(FakeKernel_inMapping(fd, urb.buffer, (size_t)urb.bufferLength));
        written.insert(written.end(), static_cast<uint8_t *>(urb.buffer),
                       static_cast<uint8_t *>(urb.buffer) + urb.bufferLength);
    }
    ASSERT_EQ(written.size(), 40000u);
    for (size_t i = 0; i < written.size(); i++)
        ASSERT_EQ(written[i], (uint8_t)(i * 7)) << i;
    // Lent while the URBs are out: the device has no free area of that size.
    uint8_t *other = nullptr;
    UsbfsArea *second = Usbfs_takeArea(address, kHolder, 40000, &other);
    EXPECT_NE(second, area);
    Usbfs_giveBackArea(second);

    FakeKernel_completeHeld(fd, -1, 0, 16384);
    Bytes reply = onlyReply(out);
    EXPECT_GT(i32(reply, 33), 0);
    // Back with the reply: the next taker gets it again.
    UsbfsArea *again = Usbfs_takeArea(address, kHolder, 40000, &other);
    EXPECT_EQ(again, area);
    Usbfs_giveBackArea(again);
    EXPECT_EQ(FakeKernel_unmapsInUse(), 0);
}

// The receive thread asks for an area before the request has arrived, on the word of the
// request before it: one is taken only for a request its handler will carry out, the
// holder's to a bulk or interrupt OUT endpoint of the device. Any other client would map
// memory that the kernel counts against every usbfs user's limit.
TEST_F(TransferTest, OutDataAreaIsTakenOnlyForTheHoldersRequestToAnOutEndpointOfItsDevice)
{
    const uint32_t sink = 22;
    int sinkFd = OutEndpointDevice_add(sink);
    FakeKernel_setMappable(sinkFd, true);
    FakeKernel_setMappable(fd, true);
    bindTo(kHolder, sink);
    Protocol_receiveOutDataInAreas();
    const OutDataAreas *areas = FakeTcpServer_outDataAreas();
    ASSERT_NE(areas, nullptr);

    // What the receive thread predicts from a request.
    Bytes out = request(MSG_BULK_TRANSFER, sink, bulkPayload(0x04, 16384, Bytes(16384, 1), USBDEVFS_URB_TYPE_INTERRUPT));
    OutDataPlace place = {};
    ASSERT_EQ(areas->locate(out.data(), (uint32_t)out.size(), &place), 46u);
    EXPECT_EQ(place.address, sink);
    EXPECT_EQ(place.endpoint, 0x04);
    EXPECT_EQ(place.length, 16384u);

    struct {
        const char *name;
        uint16_t connId;
        uint32_t address;
        uint8_t endpoint;
        bool lent;
    } cases[] = {
        {"the holder's, bulk OUT", kHolder, sink, 0x02, true},
        {"the holder's, interrupt OUT", kHolder, sink, 0x04, true},
        {"a connection that holds nothing", kOther, sink, 0x02, false},
        {"the holder's, isochronous endpoint", kHolder, sink, 0x06, false},
        {"the holder's, IN endpoint", kHolder, sink, 0x81, false},
        {"the holder's, no such endpoint", kHolder, sink, 0x03, false},
        {"the holder's, device without OUT endpoints", kHolder, address, 0x02, false},
        {"no such device", kHolder, 99, 0x02, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        OutDataPlace asked = {c.address, c.endpoint, 16384};
        uint8_t *data = nullptr;
        void *area = areas->take(c.connId, &asked, &data);
        EXPECT_EQ(area != nullptr, c.lent);
        if (area) {
            EXPECT_TRUE(FakeKernel_inMapping(sinkFd, data, 16384));
            areas->giveBack(area);
        }
    }
    // One mapping served both of the holder's; none was made for the others.
    EXPECT_EQ(FakeKernel_callsStartingWith(sinkFd, "map").size(), 1u);
    EXPECT_TRUE(FakeKernel_callsStartingWith(fd, "map").empty());
}

TEST_F(TransferTest, BulkInStallGivesTheNegativeStatusInAFullSizedReply)
{
    FakeKernel_setResponder(fd, [](struct usbdevfs_urb *urb) {
        urb->status = -EPIPE;
        urb->actual_length = 0;
        return true;
    });
    Bytes req = request(MSG_BULK_TRANSFER, address, bulkPayload(0x81, 512));
    handle(kHolder, req);
    Bytes reply = onlyReply(req);
    ASSERT_EQ(reply.size(), 549u);
    EXPECT_EQ(i32(reply, 33), -EPIPE);
}

TEST_F(TransferTest, BulkInRepliesCarryOnlyWhatTheDeviceDeliveredNeverOldHeapBytes)
{
    // The reply's data is not cleared before the transfer; whatever the device did not
    // deliver must still go out as zeros.
    struct Case {
        int status;
        int written;      // bytes the device wrote into the buffer
        int actualLength; // what the URB reports
        int delivered;    // bytes the reply must carry from the device
    } cases[] = {
        {0, 512, 512, 512},
        {0, 10, 10, 10},        // short
        {-EPIPE, 20, 20, 0},    // stalled after some bytes: no data is reported
        {-EREMOTEIO, 7, 7, 7},  // short packet on a SHORT_NOT_OK transfer ends it normally
        {0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.written));
        FakeTcpServer_clear();
        FakeKernel_setResponder(fd, [c](struct usbdevfs_urb *urb) {
            memset(urb->buffer, 0x5c, (size_t)c.written);
            urb->status = c.status;
            urb->actual_length = c.actualLength;
            return true;
        });
        // Leave a block of the reply's size full of old bytes for the allocator to hand out.
        void *old = malloc(549);
        memset(old, 0xaa, 549);
        free(old);
        Bytes req = request(MSG_BULK_TRANSFER, address, bulkPayload(0x81, 512));
        handle(kHolder, req);
        Bytes reply = onlyReply(req);
        ASSERT_EQ(reply.size(), 549u);
        EXPECT_EQ(i32(reply, 33), c.status < 0 && c.status != -EREMOTEIO ? c.status : c.actualLength);
        for (int i = 0; i < 512; i++)
            ASSERT_EQ(reply[37 + i], i < c.delivered ? 0x5c : 0) << i;
    }
}

TEST_F(TransferTest, IsoOutReportsEveryPacketsLengthAndStatus)
{
    FakeKernel_setResponder(fd, [](struct usbdevfs_urb *urb) {
        int total = 0;
        for (int i = 0; i < urb->number_of_packets; i++) {
            urb->iso_frame_desc[i].actual_length = urb->iso_frame_desc[i].length - (unsigned)i;
            urb->iso_frame_desc[i].status = i == 5 ? -EXDEV : 0;
            total += (int)urb->iso_frame_desc[i].actual_length;
        }
        urb->actual_length = total;
        urb->error_count = 1;
        urb->status = 0;
        return true;
    });
    Bytes data(8 * 192, 0x33);
    Bytes req = request(MSG_ISO_TRANSFER, address, isoPayload(0x01, 1536, 8, std::vector<uint32_t>(8, 192), data));
    handle(kHolder, req);
    Bytes reply = onlyReply(req);
    ASSERT_EQ(Message_getU32(reply.data(), 29), 108u);
    EXPECT_EQ(i32(reply, 33), 1536 - 28);
    EXPECT_EQ(i32(reply, 37), 1);
    EXPECT_EQ(i32(reply, 41), 0);
    for (uint32_t p = 0; p < 8; p++) {
        EXPECT_EQ(Message_getU32(reply.data(), 45 + 12 * p), 192u);
        EXPECT_EQ(Message_getU32(reply.data(), 45 + 12 * p + 4), 192u - p);
        EXPECT_EQ(i32(reply, 45 + 12 * p + 8), p == 5 ? -EXDEV : 0);
    }
    auto submitted = FakeKernel_submitted(fd);
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].packetLengths, std::vector<uint32_t>(8, 192));
}

TEST_F(TransferTest, IsoWithoutPacketsIsAnsweredAtOnceWithoutSubmitting)
{
    for (uint8_t endpoint : {0x01, 0x81}) {
        FakeTcpServer_clear();
        Bytes req = request(MSG_ISO_TRANSFER, address, isoPayload(endpoint, 64, 0, {}, endpoint == 1 ? Bytes(64) : Bytes()));
        handle(kHolder, req);
        Bytes reply = onlyReply(req);
        EXPECT_EQ(reply.size(), 45u + (endpoint == 0x81 ? 64 : 0));
        EXPECT_TRUE(std::all_of(reply.begin() + 33, reply.end(), [](uint8_t b) { return b == 0; }));
    }
    EXPECT_TRUE(FakeKernel_submitted(fd).empty());
}

// Requests whose sizes disagree with their payload or exceed what a reply can carry, and
// bulk requests naming another kind of URB, get their normal reply with -EINVAL (only its fixed part when the whole would not fit in a
// message), and nothing reaches the device.
TEST_F(TransferTest, InconsistentOrOversizedRequestsAreRefusedBeforeAnythingIsSubmitted)
{
    struct Case {
        const char *what;
        Bytes request;
        size_t replySize;
    };
    const Case cases[] = {
        {"control OUT shorter than wLength",
         request(MSG_CONTROL_TRANSFER, address, controlPayload(0x21, 9, 0, 0, 10, Bytes(5))), 49},
        {"control OUT one byte shorter than wLength",
         request(MSG_CONTROL_TRANSFER, address, controlPayload(0x21, 9, 0, 0, 10, Bytes(9))), 49},
        {"bulk OUT shorter than its length", request(MSG_BULK_TRANSFER, address, bulkPayload(0x02, 100, Bytes(50))),
         37},
        {"bulk OUT one byte shorter than its length",
         request(MSG_BULK_TRANSFER, address, bulkPayload(0x02, 100, Bytes(99))), 37},
        {"bulk IN one byte past the message limit",
         request(MSG_BULK_TRANSFER, address, bulkPayload(0x81, kLimit - 36)), 37},
        {"bulk IN of 4 GiB", request(MSG_BULK_TRANSFER, address, bulkPayload(0x81, 0xFFFFFFFFu)), 37},
        {"bulk IN with a control URB type",
         request(MSG_BULK_TRANSFER, address, bulkPayload(0x81, 16, {}, USBDEVFS_URB_TYPE_CONTROL)), 37 + 16},
        {"bulk OUT with an isochronous URB type",
         request(MSG_BULK_TRANSFER, address, bulkPayload(0x02, 4, Bytes(4), USBDEVFS_URB_TYPE_ISO)), 37},
        {"bulk IN with an unknown URB type", request(MSG_BULK_TRANSFER, address, bulkPayload(0x81, 0, {}, 200)),
         37},
        {"iso packets longer in sum than the total",
         request(MSG_ISO_TRANSFER, address, isoPayload(0x01, 300, 2, {200, 200}, Bytes(300))), 45 + 24},
        {"iso packet lengths wrapping 32 bits",
         request(MSG_ISO_TRANSFER, address, isoPayload(0x81, 16, 2, {0xFFFFFFF8u, 0x10u})), 45 + 24 + 16},
        {"iso packet descriptors missing", request(MSG_ISO_TRANSFER, address, isoPayload(0x01, 0, 4, {})), 45 + 48},
        {"iso OUT data missing", request(MSG_ISO_TRANSFER, address, isoPayload(0x01, 64, 1, {64}, Bytes(63))),
         45 + 12},
        {"iso with more than 65535 packets", request(MSG_ISO_TRANSFER, address, isoPayload(0x01, 0, 65536, {})),
         45 + 12 * 65536},
        {"iso IN past the message limit",
         request(MSG_ISO_TRANSFER, address, isoPayload(0x81, kLimit, 1, {1024})), 45},
        {"iso with 2^32-1 packets", request(MSG_ISO_TRANSFER, address, isoPayload(0x81, 0, 0xFFFFFFFFu, {})), 45},
    };
    for (const Case &c : cases) {
        FakeTcpServer_clear();
        handle(kHolder, c.request);
        Bytes reply = onlyReply(c.request);
        EXPECT_EQ(reply.size(), c.replySize) << c.what;
        size_t statusOffset = c.request[0] == MSG_CONTROL_TRANSFER ? 41 : 33;
        EXPECT_EQ(i32(reply, statusOffset), -EINVAL) << c.what;
    }
    EXPECT_TRUE(FakeKernel_submitted(fd).empty());
}

TEST_F(TransferTest, BulkInThatJustFitsInAMessageIsPerformed)
{
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    Bytes req = request(MSG_BULK_TRANSFER, address, bulkPayload(0x81, kLimit - 37));
    handle(kHolder, req);
    Bytes reply = onlyReply(req);
    EXPECT_EQ(reply.size(), kLimit);
    EXPECT_EQ(i32(reply, 33), (int32_t)(kLimit - 37));
}

TEST_F(TransferTest, OnlyTheHolderReachesTheDeviceAndEachRefusalIsLoggedOncePerConnectionAndAddress)
{
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    const Bytes requests[] = {
        request(MSG_CONTROL_TRANSFER, address, controlPayload(0x80, 6, 0x0100, 0, 18)),
        request(MSG_BULK_TRANSFER, address, bulkPayload(0x81, 512)),
        request(MSG_ISO_TRANSFER, address, isoPayload(0x01, 192, 1, {192}, Bytes(192))),
    };
    const size_t replySizes[] = {67, 549, 57};
    for (size_t i = 0; i < 3; i++) {
        FakeTcpServer_clear();
        handle(kOther, requests[i]);
        Bytes reply = onlyReply(requests[i], kOther);
        EXPECT_EQ(reply.size(), replySizes[i]);
        EXPECT_EQ(i32(reply, requests[i][0] == MSG_CONTROL_TRANSFER ? 41 : 33), -ENODEV);
    }
    EXPECT_TRUE(FakeKernel_submitted(fd).empty());
    // A device nobody holds, and a device another connection holds.
    bindTo(kOther + 1, 77);
    FakeTcpServer_clear();
    handle(kOther, request(MSG_BULK_TRANSFER, 77, bulkPayload(0x81, 8)));
    handle(kOther, request(MSG_BULK_TRANSFER, 78, bulkPayload(0x81, 8)));
    handle(kOther, request(MSG_BULK_TRANSFER, 78, bulkPayload(0x81, 8)));
    ASSERT_TRUE(FakeTcpServer_waitMessages(3));
    EXPECT_EQ(logCount("Warning, connection 9 is refused"), 3);
    EXPECT_EQ(logCount("Warning, connection 9 is refused a request of type 13 for device 21, which it has not bound"),
              1);
    EXPECT_EQ(logCount("for device 78"), 1);

    // The holder itself goes through.
    FakeTcpServer_clear();
    handle(kHolder, requests[1]);
    EXPECT_EQ(i32(onlyReply(requests[1]), 33), 512);
}

TEST_F(TransferTest, ATransferPendingWhenTheDeviceGoesCompletesOnceWithANegativeStatus)
{
    Bytes req = request(MSG_BULK_TRANSFER, address, bulkPayload(0x81, 4096));
    handle(kHolder, req);
    for (int i = 0; i < 200 && FakeKernel_heldCount(fd) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(FakeKernel_heldCount(fd), 1u);
    DeviceManager_unmanageDevice(address);
    // The holder hears that its device went (surprise unbind) and gets the reply, once. The
    // release discards the URB and the reaper answers it on its own thread, so the reply may
    // leave just before or just after the unbind's notice.
    ASSERT_TRUE(FakeTcpServer_waitMessages(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto sent = FakeTcpServer_messages();
    ASSERT_EQ(sent.size(), 2u);
    size_t replyAt = sent[0].second[0] == MSG_DEVICE_UNBOUND ? 1 : 0;
    EXPECT_EQ(sent[1 - replyAt].second[0], MSG_DEVICE_UNBOUND);
    const Bytes &reply = sent[replyAt].second;
    EXPECT_EQ(reply[0], MSG_BULK_TRANSFER_REPLY);
    EXPECT_TRUE(std::equal(reply.begin() + 5, reply.begin() + 29, req.begin() + 5));
    EXPECT_LT(i32(reply, 33), 0);
}

TEST_F(TransferTest, EveryOneOfFourRequestsInFlightIsAnsweredExactlyOnce)
{
    for (uint32_t tag = 1; tag <= 4; tag++)
        handle(kHolder, request(MSG_BULK_TRANSFER, address, bulkPayload(0x81, 512 * tag), tag));
    for (int i = 0; i < 200 && FakeKernel_heldCount(fd) < 4; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(FakeKernel_heldCount(fd), 4u);
    EXPECT_TRUE(FakeTcpServer_messages().empty());
    EXPECT_EQ(FakeKernel_completeHeld(fd, -1, 0, 100), 4);
    ASSERT_TRUE(FakeTcpServer_waitMessages(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto sent = FakeTcpServer_messages();
    ASSERT_EQ(sent.size(), 4u);
    std::map<uint32_t, size_t> sizes;
    for (auto &message : sent) {
        EXPECT_EQ(i32(message.second, 33), 100);
        sizes[Message_getU32(message.second.data(), MESSAGE_ECHO_OFFSET)] = message.second.size();
    }
    for (uint32_t tag = 1; tag <= 4; tag++)
        EXPECT_EQ(sizes[tag], 37u + 512 * tag) << tag;
}

} // namespace
