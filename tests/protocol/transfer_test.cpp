// The transfer handlers and their completions over the fake usbfs kernel: replies, the
// holder gate, the size checks made before anything is submitted, removal and requests
// in flight.
#include "protocol/transfer_fixture.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace {

using namespace transfer_fixture;

TEST_F(TransferTest, ControlInCarriesTheSetupStatusLengthAndDataEvenWhenShort)
{
    // With a control URB the buffer begins with the 8-byte setup packet, so the responder writes
    // the device's 18 bytes after it and reports 18 however large wLength is.
    FakeKernel_setResponder(fd, [](struct usbdevfs_urb *urb) {
        uint8_t *data = static_cast<uint8_t *>(urb->buffer) + 8;
        for (int i = 0; i < 18; i++)
            data[i] = (uint8_t)(0x40 + i);
        urb->status = 0;
        urb->actual_length = 18;
        return true;
    });
    // wLength 18 is exactly what the device gives; 64 is a short transfer, where the reply must
    // still say 18 and carry the 18 bytes first.
    for (uint16_t wLength : {18, 64}) {
        FakeTcpServer_clear();
        Bytes req = request(MSG_CONTROL_TRANSFER, address, controlPayload(0x80, 6, 0x0100, 0, wLength));
        handle(kHolder, req);
        Bytes reply = onlyReply(req);
        // The reply's size follows wLength, not what was delivered: for wLength 64 it is 49 + 64 =
        // 113 bytes, of which only 18 come from the device.
        ASSERT_EQ(reply.size(), 49u + wLength);
        // The reply repeats the setup packet at offset 33, taken from offset 41 of the request,
        // where the control payload places it after its 8 leading bytes; the status is at 41, the
        // delivered length at 45 and the data from 49.
        EXPECT_TRUE(std::equal(reply.begin() + 33, reply.begin() + 41, req.begin() + 41));
        EXPECT_EQ(i32(reply, 41), 0);
        EXPECT_EQ(i32(reply, 45), 18);
        for (int i = 0; i < 18; i++)
            EXPECT_EQ(reply[49 + i], 0x40 + i) << i;
    }
    auto submitted = FakeKernel_submitted(fd);
    ASSERT_EQ(submitted.size(), 2u);
    // The setup goes to usbfs in little-endian order: wValue 0x0100 becomes 0x00, 0x01 and wLength
    // 18 becomes 18, 0. Only the first submission, the one with wLength 18, is checked.
    EXPECT_EQ(submitted[0].setup, (Bytes{0x80, 6, 0x00, 0x01, 0, 0, 18, 0}));
}

TEST_F(TransferTest, ControlOutSendsItsDataAndItsReplyCarriesNone)
{
    Bytes seen;
    // The OUT data sits after the setup packet in the URB's buffer, so the device sees the bytes
    // from offset 8 to buffer_length, and the count it reports leaves out those 8.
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
    // An OUT reply is only the fixed 49 bytes: the count of 4 at offset 45 says what went out, and
    // no data is echoed back.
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
    // A bulk IN reply is 37 bytes before the data: 37 + 512 = 549, with the delivered length at 33
    // and the data from 37.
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
    // A bulk OUT reply has no data part, only the 37 bytes with the count.
    ASSERT_EQ(reply.size(), 37u);
    EXPECT_EQ(i32(reply, 33), 100);
    EXPECT_EQ(written, data);

    // An interrupt transfer takes the same path with its own URB type.
    FakeTcpServer_clear();
    Bytes interrupt = request(MSG_BULK_TRANSFER, address, bulkPayload(0x81, 8, {}, USBDEVFS_URB_TYPE_INTERRUPT));
    handle(kHolder, interrupt);
    reply = onlyReply(interrupt);
    // 8 bytes of interrupt IN data make a reply of 37 + 8 = 45 bytes.
    ASSERT_EQ(reply.size(), 45u);
    EXPECT_EQ(i32(reply, 33), 8);
    auto submitted = FakeKernel_submitted(fd);
    ASSERT_EQ(submitted.size(), 3u);
    // The third submission is the interrupt one, after the bulk IN and the bulk OUT.
    EXPECT_EQ(submitted[2].type, USBDEVFS_URB_TYPE_INTERRUPT);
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
    // A stall still gives the full 549 bytes, and the negative status takes the place of the
    // length at offset 33.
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
        // The responder writes 0x5c into the first c.written bytes and reports c.status and
        // c.actualLength, as a device that delivered that much would.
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
        // Every negative status except -EREMOTEIO is reported as it stands; otherwise the length
        // is. So the stalled case reports -EPIPE and no data, though the device wrote 20 bytes,
        // and the -EREMOTEIO case reports 7.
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
            // Packet i delivers i bytes less than asked, so the total is 8 * 192 minus 0 + 1 + ...
            // + 7 = 1536 - 28 = 1508, and only packet 5 fails.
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
    // The length field holds 12 fixed bytes (length, error count, status) and 12 per packet: 12 +
    // 8 * 12 = 108. An iso OUT reply carries no data.
    ASSERT_EQ(Message_getU32(reply.data(), 29), 108u);
    EXPECT_EQ(i32(reply, 33), 1536 - 28);
    EXPECT_EQ(i32(reply, 37), 1);
    EXPECT_EQ(i32(reply, 41), 0);
    for (uint32_t p = 0; p < 8; p++) {
        // Each packet's part of the reply, from offset 45, holds the asked length, the delivered
        // length and the packet's status, 12 bytes each.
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
        // Zero packets: an OUT request still carries its 64 bytes of data, an IN one none.
        Bytes req = request(MSG_ISO_TRANSFER, address, isoPayload(endpoint, 64, 0, {}, endpoint == 1 ? Bytes(64) : Bytes()));
        handle(kHolder, req);
        Bytes reply = onlyReply(req);
        // The IN reply still makes room for all 64 asked bytes, and everything past the header is
        // zero, since nothing went to the device.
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
    // Each reply size is the usual one for its request, so 65536 packets still get 45 + 12 * 65536
    // bytes. For 2^32 - 1 packets, and for data past the limit, only the fixed 37 or 45 bytes are
    // sent.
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
        // A control reply's status comes after the 8-byte setup, hence 41 rather than 33.
        size_t statusOffset = c.request[0] == MSG_CONTROL_TRANSFER ? 41 : 33;
        EXPECT_EQ(i32(reply, statusOffset), -EINVAL) << c.what;
    }
    EXPECT_TRUE(FakeKernel_submitted(fd).empty());
}

TEST_F(TransferTest, BulkInThatJustFitsInAMessageIsPerformed)
{
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    // kLimit - 37 bytes plus the 37-byte fixed part make a reply of exactly kLimit bytes, the
    // largest that is carried out.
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
    // Refusals still get full-sized replies: 49 + 18 = 67 for control, 549 for bulk, and 45 + 12 =
    // 57 for one iso OUT packet, which carries no data.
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
    // Every refused request is still answered, so three replies come, one per request.
    ASSERT_TRUE(FakeTcpServer_waitMessages(3));
    // Three warnings, one for each of the addresses 21, 77 and 78. The three earlier requests to
    // 21 and the second one to 78 log nothing more.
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
    // No responder is set, so the fake kernel keeps the URB; the loop waits up to two seconds for
    // it to be held.
    for (int i = 0; i < 200 && FakeKernel_heldCount(fd) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(FakeKernel_heldCount(fd), 1u);
    DeviceManager_unmanageDevice(address);
    // The holder hears that its device went (surprise unbind) and gets the reply, once. The
    // release discards the URB and the reaper answers it on its own thread, so the reply may
    // leave just before or just after the unbind's notice.
    ASSERT_TRUE(FakeTcpServer_waitMessages(2));
    // The pause gives a second reply for the same request time to show up, which the check for
    // exactly two messages below would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto sent = FakeTcpServer_messages();
    ASSERT_EQ(sent.size(), 2u);
    // The unbind notice and the reply may come in either order, so the reply's place is found
    // first.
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
    // All four URBs must be held before any completes, so the replies are checked while four are
    // in flight at once.
    for (int i = 0; i < 200 && FakeKernel_heldCount(fd) < 4; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(FakeKernel_heldCount(fd), 4u);
    EXPECT_TRUE(FakeTcpServer_messages().empty());
    // Completing all held URBs, each with 100 bytes, must report four; no reply may have left
    // before this.
    EXPECT_EQ(FakeKernel_completeHeld(fd, -1, 0, 100), 4);
    ASSERT_TRUE(FakeTcpServer_waitMessages(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto sent = FakeTcpServer_messages();
    ASSERT_EQ(sent.size(), 4u);
    std::map<uint32_t, size_t> sizes;
    for (auto &message : sent) {
        EXPECT_EQ(i32(message.second, 33), 100);
        // The first echo word is the tag, so each reply is tied back to its own request.
        sizes[Message_getU32(message.second.data(), MESSAGE_ECHO_OFFSET)] = message.second.size();
    }
    for (uint32_t tag = 1; tag <= 4; tag++)
        EXPECT_EQ(sizes[tag], 37u + 512 * tag) << tag;
}

} // namespace
