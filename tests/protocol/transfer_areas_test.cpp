// Transfers whose data lies in a device's mapped areas: OUT data the connection received into
// one, IN data usbfs writes into one, and who may take one.
#include "protocol/transfer_fixture.h"

#include <cstring>
#include <unistd.h>

namespace {

using namespace transfer_fixture;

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

// A bulk IN transfer of at least 16 KiB on a device whose memory can be mapped: usbfs writes
// the data into an area, the reply is sent with the data from there (the area's old bytes
// past what the device delivered go out as zeros), and the area is free again once the
// reply has left. (Where nothing can be mapped the reply holds the data: the tests above.)
TEST_F(TransferTest, BulkInDataGoesToAnAreaAndLeavesFromThereWithNothingOldBehindIt)
{
    constexpr uint32_t kLength = 16384;
    FakeKernel_setMappable(fd, true);
    uint8_t *old = nullptr;
    UsbfsArea *area = Usbfs_takeArea(address, kHolder, kLength, &old);
    ASSERT_NE(area, nullptr);
    memset(old, 0xee, kLength); // what an earlier transfer left there
    Usbfs_giveBackArea(area);
    void *buffer = nullptr;
    FakeKernel_setResponder(fd, [&buffer](struct usbdevfs_urb *urb) {
        buffer = urb->buffer;
        for (int i = 0; i < 10000; i++)
            static_cast<uint8_t *>(urb->buffer)[i] = (uint8_t)(i * 3);
        urb->status = 0;
        urb->actual_length = 10000;
        return true;
    });
    size_t tailSends = FakeTcpServer_tailSends();
    Bytes in = request(MSG_BULK_TRANSFER, address, bulkPayload(0x81, kLength));
    handle(kHolder, in);
    Bytes reply = onlyReply(in);
    ASSERT_EQ(reply.size(), 37u + kLength);
    EXPECT_EQ(i32(reply, 33), 10000);
    for (uint32_t i = 0; i < kLength; i++)
        ASSERT_EQ(reply[37 + i], i < 10000 ? (uint8_t)(i * 3) : 0) << i;
    EXPECT_TRUE(FakeKernel_inMapping(fd, buffer, kLength));
    EXPECT_EQ(buffer, old);
    EXPECT_EQ(FakeTcpServer_tailSends() - tailSends, 1u);
    // The completing thread gives the area back right after the reply has left, so it may
    // still be lent for a moment: a taker meanwhile gets another one.
    uint8_t *again = nullptr;
    UsbfsArea *free = nullptr;
    for (int i = 0; i < 500 && free != area; i++) {
        Usbfs_giveBackArea(free);
        if (i > 0)
            usleep(10000);
        free = Usbfs_takeArea(address, kHolder, kLength, &again);
    }
    EXPECT_EQ(free, area) << "the area is back once the reply left";
    Usbfs_giveBackArea(free);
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

} // namespace
