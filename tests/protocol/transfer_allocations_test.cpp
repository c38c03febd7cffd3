// What a stream of transfers costs the allocator once it has run a while: from the handler
// through the device's queue and the back end to the reply, a bulk or interrupt transfer
// makes its reply and at most one block more. Records that come back to be used again
// start cleared.
#include "usb/usb_test_support.h"

#include "devices/bindings.h"
#include "devices/device_manager.h"
#include "protocol/transfers.h"
#include "server/message.h"
#include "fakes/fake_tcp_server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <vector>

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};

} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers own the allocator: nothing is counted there.
constexpr bool kCountsAllocations = false;
#else
constexpr bool kCountsAllocations = true;
namespace {
void countOne()
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace
// These definitions take the place of the C library's for the whole process, operator new
// of the C++ library included.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void *__libc_memalign(size_t alignment, size_t size);
extern "C" void *malloc(size_t size)
{
    countOne();
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size)
{
    countOne();
    return __libc_calloc(count, size);
}
extern "C" void *realloc(void *block, size_t size)
{
    countOne();
    return __libc_realloc(block, size);
}
extern "C" void *aligned_alloc(size_t alignment, size_t size)
{
    countOne();
    return __libc_memalign(alignment, size);
}
extern "C" int posix_memalign(void **out, size_t alignment, size_t size)
{
    countOne();
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : ENOMEM;
}
#endif

namespace {

constexpr uint16_t kHolder = 3;
constexpr uint32_t kAddress = 21;
// Transfers run before counting (every spare list filled, every vector of the fakes grown)
// and transfers counted.
constexpr int kWarmUp = 256;
constexpr int kCounted = 64;
// A list or pool grows once more when a race first goes the other way within the counted
// run (a URB that completes before its submitter lets go of the request has the request
// finished through the device's completion queue, whose first node is made then).
constexpr uint64_t kOneTimeGrowth = 3;

// A bulk request in a heap block of exactly its size, as the receive thread hands it over.
Message *bulkRequest(uint8_t endpoint, uint8_t urbType, uint32_t length, uint32_t tag)
{
    bool out = (endpoint & 0x80) == 0;
    uint32_t payload = BULK_TRANSFER_FIXED_PAYLOAD + (out ? length : 0);
    auto *bytes = static_cast<uint8_t *>(calloc(1, MESSAGE_HEADER_SIZE + payload));
    bytes[MESSAGE_TYPE_OFFSET] = MSG_BULK_TRANSFER;
    Message_putU32(bytes, MESSAGE_ECHO_OFFSET, tag);
    Message_putU32(bytes, MESSAGE_ADDRESS_OFFSET, kAddress);
    Message_putU32(bytes, MESSAGE_LENGTH_OFFSET, payload);
    bytes[MESSAGE_HEADER_SIZE] = endpoint;
    bytes[MESSAGE_HEADER_SIZE + 5] = urbType;
    Message_putU32(bytes, MESSAGE_HEADER_SIZE + 9, length);
    return reinterpret_cast<Message *>(bytes);
}

// What the replies said, kept without allocating: their number and the last one's status.
std::atomic<uint32_t> replies{0};
std::atomic<int32_t> lastStatus{0};

void countReply(uint16_t, Message *reply)
{
    lastStatus = (int32_t)Message_getU32(Message_bytes(reply), MESSAGE_HEADER_SIZE);
    Message_free(reply);
    replies++;
}

struct TransferAllocationsTest : BackendTest {
    int fd = -1;
    void SetUp() override
    {
        BackendTest::SetUp();
        fd = addDevice(kAddress);
        Binding *binding = static_cast<Binding *>(calloc(1, sizeof(Binding)));
        binding->id = kHolder;
        binding->connId = kHolder;
        binding->address = kAddress;
        SyncList_append(DeviceManager_bindingList(), binding);
        replies = 0;
        FakeTcpServer_setSink(countReply);
        FakeTcpServer_lendRequestBuffers(true);
    }
    void TearDown() override
    {
        FakeTcpServer_setSink(nullptr);
        BackendTest::TearDown();
    }
    // Runs the requests one at a time, each until its reply is out, as a client that waits
    // for each transfer does; false when a reply does not come.
    bool run(const std::vector<Message *> &requests)
    {
        for (Message *request : requests) {
            uint32_t expected = replies + 1;
            bool out = (Message_bytes(request)[MESSAGE_HEADER_SIZE] & 0x80) == 0;
            Protocol_onBulkTransfer(kHolder, request, MSG_BULK_TRANSFER);
            // An OUT request's block went to the transfer with the buffer lent.
            if (!out)
                free(request);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (replies < expected)
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                else
                    sched_yield();
        }
        return true;
    }
    std::vector<Message *> requests(uint8_t endpoint, uint8_t urbType, uint32_t length, int count)
    {
        std::vector<Message *> made;
        for (int i = 0; i < count; i++)
            made.push_back(bulkRequest(endpoint, urbType, length, (uint32_t)i));
        return made;
    }
};

TEST_F(TransferAllocationsTest, AStreamOfTransfersMakesAtMostTwoAllocationsPerTransfer)
{
    if (!kCountsAllocations)
        GTEST_SKIP() << "the sanitizer owns the allocator";
    struct Case {
        const char *name;
        uint8_t endpoint;
        uint8_t urbType;
        uint32_t length;
    };
    const Case cases[] = {
        {"bulk IN of 16 KiB", 0x81, USBDEVFS_URB_TYPE_BULK, 16384},
        {"bulk OUT of 16 KiB", 0x02, USBDEVFS_URB_TYPE_BULK, 16384},
        {"interrupt IN of 64 bytes", 0x83, USBDEVFS_URB_TYPE_INTERRUPT, 64},
    };
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    for (const Case &c : cases) {
        ASSERT_TRUE(run(requests(c.endpoint, c.urbType, c.length, kWarmUp))) << c.name;
        FakeKernel_forgetHistory(fd);
        std::vector<Message *> counted = requests(c.endpoint, c.urbType, c.length, kCounted);
        allocations = 0;
        counting = true;
        bool done = run(counted);
        counting = false;
        ASSERT_TRUE(done) << c.name;
        EXPECT_EQ(lastStatus.load(), (int32_t)c.length) << c.name;
        EXPECT_LE(allocations.load(), 2u * kCounted + kOneTimeGrowth) << c.name << ": " << allocations.load() << " allocations";
    }
}

TEST_F(TransferAllocationsTest, ATransferAfterAFailedAndAShortOneReportsOnlyItsOwnResult)
{
    // Each transfer's records were used before by the one ahead of it.
    std::atomic<int> submitted{0};
    FakeKernel_setResponder(fd, [&submitted](struct usbdevfs_urb *urb) {
        int n = submitted++;
        urb->status = n == 0 ? -EPIPE : n == 1 ? -EREMOTEIO : 0;
        urb->actual_length = n == 0 ? 0 : n == 1 ? 10 : urb->buffer_length;
        return true;
    });
    const int32_t expected[] = {-EPIPE, 10, 512};
    for (int32_t status : expected) {
        ASSERT_TRUE(run(requests(0x81, USBDEVFS_URB_TYPE_BULK, 512, 1)));
        EXPECT_EQ(lastStatus.load(), status);
    }
}

} // namespace
