// Submission: chunking, flags, isochronous grouping and the requests done by ioctl.
#include "usb_test_support.h"

#include "usb/usb_device.h"
#include "usb/usbfs.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Each test runs against one fake device at the address below. The device is added after the base
// setup and after useSmallUrbs. The sizes the tests assert are the ones in force under this setup:
// 16384-byte chunks for control and bulk data, and at most 196608 bytes or 128 packets per
// isochronous URB.
struct SubmitTest : BackendTest {
    // The fake kernel's descriptor for the device; responders, injected failures, held URBs and
    // the list of submitted URBs are all reached through it.
    int fd = -1;
    const uint32_t address = 11;
    void SetUp() override
    {
        BackendTest::SetUp();
        useSmallUrbs();
        fd = addDevice(address);
    }
};

// Builds the packed usbdevfs_iso_packet_desc array a client passes in. Each entry is zeroed and
// only its first four bytes, the length field, are set. For {100, 100} that is two 12-byte entries
// whose actual_length and status stay 0.
std::vector<uint8_t> isoPackets(const std::vector<uint32_t> &lengths)
{
    std::vector<uint8_t> packets(lengths.size() * sizeof(struct usbdevfs_iso_packet_desc), 0);
    for (size_t i = 0; i < lengths.size(); i++)
        memcpy(&packets[i * sizeof(struct usbdevfs_iso_packet_desc)], &lengths[i], 4);
    return packets;
}

// Setup fields are little-endian: wValue 0x1234 becomes 34 12 and wIndex 0x5678 becomes 78 56.
// With wLength 0 the URB buffer is only the 8 setup bytes, and connection id 7 comes back
// unchanged in the completion.
TEST_F(SubmitTest, ControlWithoutDataIsOneSetupOnlyUrb)
{
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    Usbfs_submitControl(address, 0, 0, 0x40, 0x33, 0x1234, 0x5678, 0, nullptr, nullptr, ctx(1), 7,
                        Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(1));
    auto urbs = FakeKernel_submitted(fd);
    ASSERT_EQ(urbs.size(), 1u);
    EXPECT_EQ(urbs[0].type, USBDEVFS_URB_TYPE_CONTROL);
    EXPECT_EQ(urbs[0].bufferLength, 8);
    EXPECT_EQ(urbs[0].setup, (std::vector<uint8_t>{0x40, 0x33, 0x34, 0x12, 0x78, 0x56, 0, 0}));
    auto done = completions.of(1);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.actualLength, 0);
    EXPECT_EQ(done.connId, 7);
    EXPECT_EQ(done.zero, 0);
}

// 20000 bytes split at 16384 into chunks of 16384 and 3616. Each URB carries its own setup ahead
// of its data, with wLength set to that chunk: 0x4000 as 00 40, 0x0e20 as 20 0e. The client flag
// 0x02 becomes SHORT_NOT_OK on this IN request.
TEST_F(SubmitTest, ControlInIsCutIntoChunksThatRepeatTheSetup)
{
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    std::vector<uint8_t> in(20000, 0xee);
    Usbfs_submitControl(address, 0x80, 0x02, 0x80, 6, 0x0100, 0, 20000, nullptr, in.data(), ctx(1), 1,
                        Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(1));
    auto urbs = FakeKernel_submitted(fd);
    ASSERT_EQ(urbs.size(), 2u);
    EXPECT_EQ(urbs[0].setup, (std::vector<uint8_t>{0x80, 6, 0x00, 0x01, 0, 0, 0x00, 0x40}));
    EXPECT_EQ(urbs[1].setup, (std::vector<uint8_t>{0x80, 6, 0x00, 0x01, 0, 0, 0x20, 0x0e}));
    EXPECT_EQ(urbs[0].bufferLength, 8 + 16384);
    EXPECT_EQ(urbs[1].bufferLength, 8 + 3616);
    EXPECT_EQ(urbs[0].flags, (unsigned)USBDEVFS_URB_SHORT_NOT_OK);
    // The fake fills chunk n with the byte n + 1.
    EXPECT_EQ(in[0], 1);
    EXPECT_EQ(in[16383], 1);
    EXPECT_EQ(in[16384], 2);
    EXPECT_EQ(in[19999], 2);
    // The reported length is the sum over both chunks, 16384 + 3616, and each chunk's data lands
    // back at its own offset in the caller's buffer.
    EXPECT_EQ(completions.of(1).actualLength, 20000);
}

TEST_F(SubmitTest, ControlOutCarriesItsDataBehindTheSetup)
{
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    std::vector<uint8_t> out(3, 0);
    out = {1, 2, 3};
    std::vector<uint8_t> seen;
    // This responder replaces the one set above; it records the whole URB buffer and reports 3
    // bytes done.
    FakeKernel_setResponder(fd, [&seen](struct usbdevfs_urb *urb) {
        seen.assign(static_cast<uint8_t *>(urb->buffer), static_cast<uint8_t *>(urb->buffer) + urb->buffer_length);
        urb->actual_length = 3;
        return true;
    });
    Usbfs_submitControl(address, 0, 0x02, 0x21, 9, 0x0200, 0, 3, out.data(), nullptr, ctx(1), 1,
                        Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(1));
    // Setup 0x21, 9, wValue 0x0200, wIndex 0, wLength 3, followed by the three OUT bytes: 11 bytes
    // in one URB.
    EXPECT_EQ(seen, (std::vector<uint8_t>{0x21, 9, 0, 2, 0, 0, 3, 0, 1, 2, 3}));
    EXPECT_EQ(FakeKernel_submitted(fd)[0].flags, 0u) << "the client's short bit is for IN requests only";
}

// Set configuration, set interface and clear endpoint halt never reach the fake as URBs; each
// becomes a named call on the descriptor. Configuration value 0 shows as -1. Set interface takes
// the interface from wIndex and the alternate from wValue. Clear halt takes the endpoint from
// wIndex, where 0x81 prints as 129.
TEST_F(SubmitTest, ThreeStandardRequestsArePerformedByIoctl)
{
    struct {
        uint8_t bmRequestType, bRequest;
        uint16_t wValue, wIndex;
        const char *call;
    } cases[] = {
        {0x00, 9, 0, 0, "setconfig -1"},
        {0x00, 9, 2, 0, "setconfig 2"},
        {0x01, 11, 3, 1, "setinterface 1 3"},
        {0x02, 1, 0, 0x81, "clearhalt 129"},
    };
    // Each case takes the next id from 1, so after the loop id is one past the last used.
    intptr_t id = 1;
    for (auto &c : cases) {
        Usbfs_submitControl(address, 0, 0, c.bmRequestType, c.bRequest, c.wValue, c.wIndex, 0, nullptr, nullptr,
                            ctx(id++), 1, Completions::transferCb);
    }
    ASSERT_TRUE(completions.waitFor(4));
    EXPECT_TRUE(FakeKernel_submitted(fd).empty());
    auto calls = FakeKernel_calls(fd);
    for (auto &c : cases)
        EXPECT_NE(std::find(calls.begin(), calls.end(), c.call), calls.end()) << c.call;
    for (intptr_t i = 1; i < id; i++) {
        EXPECT_EQ(completions.of(i).status, 0);
        // These completions arrive on a thread other than the test's even though no URB is
        // involved.
        EXPECT_NE(completions.of(i).thread, std::this_thread::get_id());
    }
    // A failing request passes its result on: -1 for set configuration, -errno for set interface.
    FakeKernel_failNext(fd, "setconfig", EIO);
    FakeKernel_failNext(fd, "setinterface", EPIPE);
    Usbfs_submitControl(address, 0, 0, 0x00, 9, 1, 0, 0, nullptr, nullptr, ctx(10), 1, Completions::transferCb);
    Usbfs_submitControl(address, 0, 0, 0x01, 11, 1, 0, 0, nullptr, nullptr, ctx(11), 1, Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(6));
    EXPECT_EQ(completions.of(10).status, -1);
    EXPECT_EQ(completions.of(11).status, -EPIPE);
}

// Only bmRequestType 0x02, bRequest 1 with feature selector 0 is handled as clear halt. Feature 1,
// or the same request with the direction bit set (0x82), goes to the kernel as an ordinary control
// URB.
TEST_F(SubmitTest, ClearFeatureOtherThanEndpointHaltTravelsAsUrb)
{
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    Usbfs_submitControl(address, 0, 0, 0x02, 1, 1, 0x81, 0, nullptr, nullptr, ctx(1), 1, Completions::transferCb);
    Usbfs_submitControl(address, 0, 0, 0x82, 1, 0, 0x81, 0, nullptr, nullptr, ctx(2), 1, Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(2));
    EXPECT_EQ(FakeKernel_submitted(fd).size(), 2u);
}

// Rules the cases encode: an IN transfer gets SHORT_NOT_OK on every chunk but the last and
// BULK_CONTINUATION on every chunk but the first. Client flag 2 puts SHORT_NOT_OK on every chunk
// in either direction, while an OUT transfer with flag 0 gets none. A single 100-byte chunk, or a
// zero-length OUT, is one URB without continuation.
TEST_F(SubmitTest, BulkFlagTable)
{
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    const unsigned S = USBDEVFS_URB_SHORT_NOT_OK, C = USBDEVFS_URB_BULK_CONTINUATION;
    struct {
        uint8_t endpoint, clientFlags;
        uint32_t length;
        std::vector<unsigned> flags;
    } cases[] = {
        {0x81, 0, 3 * 16384, {S, S | C, C}},
        {0x81, 2, 3 * 16384, {S, S | C, S | C}},
        {0x81, 0, 16384 + 1, {S, C}},
        {0x02, 0, 3 * 16384, {0, C, C}},
        {0x02, 2, 3 * 16384, {S, S | C, S | C}},
        {0x81, 0, 100, {0}},
        {0x81, 2, 100, {S}},
        {0x02, 0, 0, {0}},
    };
    std::vector<uint8_t> buffer(3 * 16384);
    size_t seen = 0;
    intptr_t id = 1;
    for (auto &c : cases) {
        // Bit 0x80 of the endpoint picks the direction, so the one buffer goes in as either the IN
        // or the OUT pointer.
        Usbfs_submitBulk(address, c.endpoint, c.clientFlags, USBDEVFS_URB_TYPE_BULK, c.length,
                         (c.endpoint & 0x80) ? nullptr : buffer.data(), (c.endpoint & 0x80) ? buffer.data() : nullptr,
                         ctx(id), 1, Completions::transferCb);
        // Completions and submitted URBs accumulate across cases, so the wait is for the running
        // count and this case's URBs start at offset seen.
        ASSERT_TRUE(completions.waitFor((size_t)id));
        auto urbs = FakeKernel_submitted(fd);
        ASSERT_EQ(urbs.size(), seen + c.flags.size()) << "case " << id;
        for (size_t i = 0; i < c.flags.size(); i++) {
            EXPECT_EQ(urbs[seen + i].flags, c.flags[i]) << "case " << id << " chunk " << i;
            EXPECT_EQ(urbs[seen + i].type, USBDEVFS_URB_TYPE_BULK);
            // Chunk i must point at offset i * 16384 of the caller's own buffer.
            EXPECT_EQ(urbs[seen + i].buffer, buffer.data() + i * 16384) << "no copy: straight into the buffer";
        }
        EXPECT_EQ(completions.of(id).actualLength, (int32_t)c.length);
        seen = urbs.size();
        id++;
    }
}

// For an interrupt endpoint the URB type given by the caller is submitted unchanged rather than
// turned into BULK.
TEST_F(SubmitTest, InterruptKeepsTheClientsUrbType)
{
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    uint8_t buffer[8];
    Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_INTERRUPT, 8, nullptr, buffer, ctx(1), 1,
                     Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(FakeKernel_submitted(fd)[0].type, USBDEVFS_URB_TYPE_INTERRUPT);
}

// The cases expect packets to be grouped in order, each group closing before it would pass 196608
// bytes or 128 packets. For example, 98304 + 98304 fills the limit exactly, so the 10-byte packet
// starts a second URB, while 98304 + 98305 exceeds it and gives one packet each. Likewise, 300
// packets of 8 bytes give groups of 128, 128 and 44.
TEST_F(SubmitTest, IsochronousGrouping)
{
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    const uint32_t limit = 196608;
    struct {
        std::vector<uint32_t> lengths;
        std::vector<int> groups;
    } cases[] = {
        {{limit / 2, limit / 2, 10}, {2, 1}},
        {{limit / 2, limit / 2 + 1}, {1, 1}},
        {std::vector<uint32_t>(300, 8), {128, 128, 44}},
        {{1000}, {1}},
    };
    intptr_t id = 1;
    size_t seen = 0;
    for (auto &c : cases) {
        auto packets = isoPackets(c.lengths);
        uint32_t total = 0;
        for (uint32_t length : c.lengths)
            total += length;
        std::vector<uint8_t> data(total);
        // Filled with 0xff so that a descriptor never written by the completion would fail the
        // length check below.
        std::vector<uint8_t> results(packets.size(), 0xff);
        Usbfs_submitIso(address, 0x83, (uint32_t)c.lengths.size(), total, nullptr, data.data(), results.data(),
                        packets.data(), ctx(id), 1, Completions::transferCb);
        ASSERT_TRUE(completions.waitFor((size_t)id));
        auto urbs = FakeKernel_submitted(fd);
        ASSERT_EQ(urbs.size(), seen + c.groups.size()) << "case " << id;
        size_t packet = 0;
        uint32_t offset = 0;
        for (size_t g = 0; g < c.groups.size(); g++) {
            auto &urb = urbs[seen + g];
            EXPECT_EQ(urb.numberOfPackets, c.groups[g]);
            EXPECT_EQ(urb.flags, (unsigned)USBDEVFS_URB_ISO_ASAP);
            // Each URB's buffer starts where the previous group's packets end, at the running sum
            // of their lengths.
            EXPECT_EQ(urb.buffer, data.data() + offset);
            for (int p = 0; p < c.groups[g]; p++)
                offset += c.lengths[packet++];
        }
        EXPECT_EQ(completions.of(id).status, 0);
        EXPECT_EQ(completions.of(id).actualLength, (int32_t)total);
        // The kernel's packet results land in packet order.
        for (size_t p = 0; p < c.lengths.size(); p++) {
            struct usbdevfs_iso_packet_desc desc;
            memcpy(&desc, &results[p * sizeof desc], sizeof desc);
            EXPECT_EQ(desc.actual_length, c.lengths[p]);
        }
        seen = urbs.size();
        id++;
    }
}

// A total of 299 that disagrees with the packets' sum of 300, and a request of zero packets, both
// complete with -EINVAL before any URB reaches the kernel.
TEST_F(SubmitTest, IsochronousRequestsThatCannotFitAreRefused)
{
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    auto packets = isoPackets({100, 100, 100});
    std::vector<uint8_t> data(300), results(packets.size());
    Usbfs_submitIso(address, 0x83, 3, 299, nullptr, data.data(), results.data(), packets.data(), ctx(1), 1,
                    Completions::transferCb);
    Usbfs_submitIso(address, 0x83, 0, 0, nullptr, data.data(), results.data(), packets.data(), ctx(2), 1,
                    Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(2));
    EXPECT_EQ(completions.of(1).status, -EINVAL);
    EXPECT_EQ(completions.of(2).status, -EINVAL);
    EXPECT_TRUE(FakeKernel_submitted(fd).empty());
    // A single packet longer than the limit makes an empty URB that the kernel refuses.
    auto big = isoPackets({196609});
    std::vector<uint8_t> bigData(196609);
    Usbfs_submitIso(address, 0x83, 1, 196609, nullptr, bigData.data(), results.data(), big.data(), ctx(3), 1,
                    Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(3));
    EXPECT_EQ(completions.of(3).status, -EINVAL);
    ASSERT_EQ(FakeKernel_submitted(fd).size(), 1u);
    EXPECT_EQ(FakeKernel_submitted(fd)[0].numberOfPackets, 0);
}

// Address 99 was never added. Bulk, control with data and set configuration therefore all complete
// with -19 (ENODEV on Linux), zero length and the caller's connection id 5, and they do so from
// another thread rather than inside the submit call.
TEST_F(SubmitTest, UnknownAddressCompletesWithNoDevice)
{
    uint8_t buffer[16];
    Usbfs_submitBulk(99, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 16, nullptr, buffer, ctx(1), 5, Completions::transferCb);
    Usbfs_submitControl(99, 0, 0, 0x80, 6, 0x100, 0, 16, nullptr, buffer, ctx(2), 5, Completions::transferCb);
    Usbfs_submitControl(99, 0, 0, 0x00, 9, 1, 0, 0, nullptr, nullptr, ctx(3), 5, Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(3));
    for (intptr_t id = 1; id <= 3; id++) {
        EXPECT_EQ(completions.of(id).status, -19);
        EXPECT_EQ(completions.of(id).actualLength, 0);
        EXPECT_EQ(completions.of(id).connId, 5);
        EXPECT_NE(completions.of(id).thread, std::this_thread::get_id());
    }
}

// No responder is set, so URBs stay held in the fake until completeHeld releases them. The
// submission at index 2 is refused with EPIPE, yet the transfer waits until chunks 0 and 1 are
// reaped one by one. It then completes once, with -EPIPE and the 32768 bytes those two moved.
TEST_F(SubmitTest, FailedThirdChunkCompletesAfterTheFirstTwoWereReaped)
{
    std::vector<uint8_t> buffer(5 * 16384);
    FakeKernel_failSubmission(fd, 2, EPIPE);
    Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, (uint32_t)buffer.size(), nullptr, buffer.data(),
                     ctx(1), 1, Completions::transferCb);
    EXPECT_EQ(FakeKernel_submitted(fd).size(), 3u) << "no chunk after the failing one";
    EXPECT_FALSE(completions.waitFor(1, 300)) << "chunks 0 and 1 are still in flight";
    FakeKernel_completeHeld(fd, 1, 0, 16384);
    EXPECT_FALSE(completions.waitFor(1, 200));
    FakeKernel_completeHeld(fd, 1, 0, 16384);
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.of(1).status, -EPIPE);
    EXPECT_EQ(completions.of(1).actualLength, 2 * 16384);
}

// The second chunk's submission is refused with EREMOTEIO, then the held first chunk ends short
// with -EREMOTEIO after 100 bytes. The transfer reports status 0 and length 100.
TEST_F(SubmitTest, LaterBulkChunkRefusedWithRemoteIoEndsWithoutError)
{
    std::vector<uint8_t> buffer(3 * 16384);
    FakeKernel_failSubmission(fd, 1, EREMOTEIO);
    Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, (uint32_t)buffer.size(), nullptr, buffer.data(),
                     ctx(1), 1, Completions::transferCb);
    FakeKernel_completeHeld(fd, -1, -EREMOTEIO, 100);
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.of(1).status, 0);
    EXPECT_EQ(completions.of(1).actualLength, 100);
    // On the first chunk the same error is the transfer's status.
    FakeKernel_failSubmission(fd, 0, EREMOTEIO);
    Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 10, nullptr, buffer.data(), ctx(2), 1,
                     Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(2));
    EXPECT_EQ(completions.of(2).status, -EREMOTEIO);
}

TEST_F(SubmitTest, LongTransfersKeepAllTheirChunksInFlightAtOnce)
{
    // 300 chunks of 16 KiB, more than an 8-bit count or index could name, all submitted
    // before any comes back, each at its own place in the buffer.
    const size_t chunks = 300;
    std::vector<uint8_t> buffer(chunks * 16384);
    Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, (uint32_t)buffer.size(), nullptr, buffer.data(),
                     ctx(1), 1, Completions::transferCb);
    ASSERT_EQ(FakeKernel_heldCount(fd), chunks);
    std::vector<FakeSubmitted> submitted = FakeKernel_submitted(fd);
    ASSERT_EQ(submitted.size(), chunks);
    for (size_t i = 0; i < chunks; i++) {
        EXPECT_EQ(submitted[i].buffer, buffer.data() + i * 16384) << i;
        EXPECT_EQ(submitted[i].bufferLength, 16384) << i;
        // Continuation is set on every chunk except the first.
        EXPECT_EQ((submitted[i].flags & USBDEVFS_URB_BULK_CONTINUATION) != 0, i > 0) << i;
    }
    EXPECT_FALSE(completions.waitFor(1, 100));
    // Reaping 299 of the 300 chunks leaves the transfer open. The completion comes only with the
    // last one, exactly once, carrying the full length.
    FakeKernel_completeHeld(fd, (int)chunks - 1, 0, 16384);
    EXPECT_FALSE(completions.waitFor(1, 200)) << "the last chunk is still in flight";
    FakeKernel_completeHeld(fd, 1, 0, 16384);
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.of(1).actualLength, (int32_t)buffer.size());
    EXPECT_EQ(completions.of(1).status, 0);
    EXPECT_EQ(completions.countOf(1), 1u);
}

}
