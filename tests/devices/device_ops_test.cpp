// The device table and the per-device operation queue and worker.
#include "usb/usb_test_support.h"

#include "devices/bindings.h"
#include "devices/device_manager.h"
#include "devices/device_ops.h"
#include "usb/usb_device.h"
#include "usb/usbfs.h"

#include "runtime/server_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <vector>

namespace {

// Adds nothing to BackendTest; each test below reaches the device table only through the
// DeviceManager functions.
struct DeviceTableTest : BackendTest {};

// An address that was never added gives a default from each lookup rather than an error. The
// copying calls still hand back storage, which the caller frees.
TEST_F(DeviceTableTest, LookupsOfAnUnknownAddressGiveTheirDefaults)
{
    EXPECT_FALSE(DeviceManager_exists(5));
    EXPECT_FALSE(DeviceManager_isBound(5));
    EXPECT_EQ(DeviceManager_getVendorId(5), 0);
    EXPECT_EQ(DeviceManager_getProductId(5), 0);
    EXPECT_EQ(DeviceManager_getSpeed(5), 2);
    EXPECT_EQ(DeviceManager_countInflight(5), 0u);
    char path[255];
    // The buffer is filled with 'x' so the check below shows that getDevPath writes nothing at all
    // for an unknown address.
    memset(path, 'x', sizeof path);
    DeviceManager_getDevPath(5, path);
    EXPECT_EQ(path[0], 'x');
    // Even with no record, a block of the full descriptor size comes back, and every byte of it is
    // zero.
    uint8_t *block = DeviceManager_dupDescriptors(5);
    EXPECT_EQ(std::count(block, block + USB_DESCRIPTOR_BLOCK_SIZE, 0), USB_DESCRIPTOR_BLOCK_SIZE);
    free(block);
    // It starts at 9, so reading 0 afterwards proves that getWorkerThread wrote its "none" value.
    uint8_t found = 9;
    DeviceManager_getWorkerThread(5, &found);
    EXPECT_EQ(found, 0);
}

TEST_F(DeviceTableTest, NewRecordCutsItsTextsAndReadsItsIds)
{
    std::vector<uint8_t> block(USB_DESCRIPTOR_BLOCK_SIZE, 0);
    // The ids are read little-endian from bytes 8 to 11: vendor 0x5c | 0x0a << 8 = 0x0a5c, and
    // product 0xe8 | 0x21 << 8 = 0x21e8. Byte 100 is a marker that shows the block was copied.
    block[8] = 0x5c;
    block[9] = 0x0a;
    block[10] = 0xe8;
    block[11] = 0x21;
    block[100] = 7;
    // These texts are longer than the record keeps. The manufacturer is cut to 63 characters and
    // the serial to 127.
    std::string longText(100, 'm'), longSerial(200, 's');
    UsbDevice *device = UsbDevice_new(112, "/sys/bus/usb/devices/1-1.2", longText.c_str(), "P", 1, block.data(), block.size(),
                                      longSerial.c_str(), 2);
    EXPECT_EQ(device->vendorId, 0x0a5c);
    EXPECT_EQ(device->productId, 0x21e8);
    EXPECT_EQ(strlen(device->manufacturer), 63u);
    EXPECT_EQ(strlen(device->serial), 127u);
    EXPECT_EQ(device->state, DEVICE_AVAILABLE);
    EXPECT_EQ(device->descriptors[100], 7);
    // The record gets a fake-kernel descriptor and no hub (-1) before it is added to the table.
    UsbfsAttachInfo info = {};
    info.fd = FakeKernel_createDevice();
    info.hubFd = -1;
    Usbfs_attach(device, &info);
    DeviceManager_addDevice(device);
    // The log line uses the manufacturer text after the cut and shows the speed value 1 as "Full
    // speed".
    EXPECT_EQ(logCount("Found Full speed device [0a5c:21e8] \"" + std::string(63, 'm') + ", P\" at address 112"), 1);
    EXPECT_TRUE(DeviceManager_exists(112));
    EXPECT_EQ(DeviceManager_getVendorId(112), 0x0a5c);
    EXPECT_EQ(DeviceManager_getSpeed(112), 1);
    char path[255] = {0};
    EXPECT_STREQ(DeviceManager_getDevPath(112, path), "/sys/bus/usb/devices/1-1.2");
    char *pathCopy = nullptr;
    uint8_t *blockCopy = nullptr;
    // Both out-parameters receive separate heap copies, and the test frees each one.
    DeviceManager_dupPathAndDescriptors(112, &pathCopy, &blockCopy);
    EXPECT_STREQ(pathCopy, "/sys/bus/usb/devices/1-1.2");
    EXPECT_EQ(blockCopy[100], 7);
    free(pathCopy);
    free(blockCopy);
    // Unmanaging removes the record from the table, so exists turns false, and it logs the address
    // with its ids.
    DeviceManager_unmanageDevice(112);
    EXPECT_FALSE(DeviceManager_exists(112));
    EXPECT_EQ(logCount("Unmanaging device 112 [0a5c:21e8]"), 1);
}

// A record keeps its descriptors in a buffer of their own length, never an inline block of
// the largest size; what it hands out is the whole block, zero beyond the length.
TEST_F(DeviceTableTest, RecordKeepsItsDescriptorsExactlyAndHandsOutWholeBlocks)
{
    // The size bound shows that the largest descriptor block is not held inside the struct.
    EXPECT_LT(sizeof(UsbDevice), 4096u);
    const uint64_t block = USB_DESCRIPTOR_BLOCK_SIZE;
    struct Case {
        uint64_t given;
        uint64_t kept;
    } cases[] = {
        {18, 18},
        {7, 7},                        // too short for the ids: they read as 0
        {block, block},
        {block + 1, block},            // cut at the largest block
        {(uint64_t(1) << 32) + 18, block}, // a length past 32 bits is still cut, not wrapped to 18
    };
    // The source is one byte longer than a block, so the block + 1 case has something to cut.
    std::vector<uint8_t> source(block + 1);
    // Each byte is i % 251 + 1, which lies in 1..251 and is never zero. That keeps copied bytes
    // distinct from the zero padding checked below.
    for (size_t i = 0; i < source.size(); i++)
        source[i] = uint8_t(i % 251 + 1);
    uint32_t address = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        // Each case gets a fresh address, 41 through 45, and is unmanaged at the end of the loop.
        address++;
        UsbDevice *device = UsbDevice_new(address, "/sys/bus/usb/devices/1-4", "M", "P", 2, source.data(), c.given,
                                          "", 4);
        EXPECT_EQ(device->descriptorLength, c.kept);
        EXPECT_EQ(memcmp(device->descriptors, source.data(), c.kept), 0);
        // The vendor id needs bytes 8 and 9, so it is read only when at least 10 bytes are kept.
        // The 7-byte case gives 0.
        EXPECT_EQ(device->vendorId, c.kept >= 10 ? uint16_t(source[8] | source[9] << 8) : 0);
        UsbfsAttachInfo info = {};
        info.fd = FakeKernel_createDevice();
        info.hubFd = -1;
        Usbfs_attach(device, &info);
        DeviceManager_addDevice(device);
        uint8_t *copy = DeviceManager_dupDescriptors(address);
        EXPECT_EQ(memcmp(copy, source.data(), c.kept), 0);
        // Past the kept length, the copy is zero up to the full block. For 18 kept bytes that is
        // block - 18 zeros.
        EXPECT_EQ(std::count(copy + c.kept, copy + block, 0), int64_t(block - c.kept));
        free(copy);
        DeviceManager_unmanageDevice(address);
    }
}

// Every worker test starts with a fake device added at this address. fd is the fake kernel's
// handle for it and is used to script and inspect that device's calls.
struct WorkerTest : BackendTest {
    int fd = -1;
    // The lambdas and callbacks further down hard-code 21, so they must stay equal to this value.
    const uint32_t address = 21;
    void SetUp() override
    {
        BackendTest::SetUp();
        fd = addDevice(address);
        FakeKernel_setInterfaces(fd, 4, {});
    }
    // Returns the fake kernel's recorded calls for this device whose text starts with prefix, in
    // the form "setconfig 2" or "setinterface 1 1".
    std::vector<std::string> callsStartingWith(const std::string &prefix)
    {
        return FakeKernel_callsStartingWith(fd, prefix);
    }
};

// No device is at 99. Each of the six kinds of request still completes through its callback with
// -19 (-ENODEV), and never on the calling thread.
TEST_F(WorkerTest, UnknownAddressCompletesWithNoDeviceOnAnotherThread)
{
    DeviceManager_clearHalt(99, 1, Completions::opCb, ctx(1), 0);
    DeviceManager_abortEndpoint(99, 1, Completions::opCb, ctx(2), 0);
    DeviceManager_resetEndpoint(99, 1, Completions::opCb, ctx(3), 0);
    DeviceManager_reset(99, Completions::opCb, ctx(4), 0);
    DeviceManager_setConfiguration(99, 1, 0, nullptr, Completions::opCb, ctx(5), 0);
    DeviceManager_submitTransfer(99, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 10, nullptr, nullptr, ctx(6), 44,
                                 Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(6));
    for (intptr_t id = 1; id <= 6; id++) {
        EXPECT_EQ(completions.of(id).status, -19) << id;
        EXPECT_NE(completions.of(id).thread, std::this_thread::get_id()) << id;
    }
    // A failed transfer still reports the connection id it was given, with a length of 0.
    EXPECT_EQ(completions.of(6).connId, 44);
    EXPECT_EQ(completions.of(6).actualLength, 0);
    // The synchronous reset gives the same -19 as its return value instead of through a callback.
    EXPECT_EQ(DeviceManager_resetSync(99), -19);
}

// Counts the process's threads as the entries under /proc/self/task, which is Linux-specific.
size_t threadCount()
{
    size_t count = 0;
    for (auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        count++;
    }
    return count;
}

// Three thousand failing requests are delivered by a single thread other than the caller's.
// Afterwards the process thread count is back to what it was before the flood.
TEST_F(WorkerTest, AFloodForAnAbsentAddressCompletesOnOneThreadThatIsNotTheCallers)
{
    size_t before = threadCount();
    const intptr_t flood = 3000;
    for (intptr_t id = 1; id <= flood; id++) {
        // Odd ids are transfers and even ids are clear-halts, so both kinds share the one
        // completing thread.
        if (id % 2)
            DeviceManager_submitTransfer(99, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 10, nullptr, nullptr, ctx(id), 44,
                                         Completions::transferCb);
        else
            DeviceManager_clearHalt(99, 1, Completions::opCb, ctx(id), 0);
    }
    ASSERT_TRUE(completions.waitFor(flood));
    auto all = completions.all();
    EXPECT_EQ(all.size(), (size_t)flood);
    std::set<std::thread::id> threads;
    for (auto &record : all) {
        threads.insert(record.thread);
        EXPECT_EQ(record.status, -ENODEV);
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(threadCount(), before);
}

TEST_F(WorkerTest, AStoppedManagerStillCompletesOffTheCallersThread)
{
    // Once the manager is stopped, a request for a device that was present still fails with
    // -ENODEV, off the caller's thread.
    DeviceManager_stop();
    // started is set false after stopping the manager here by hand.
    started = false;
    DeviceManager_reset(address, Completions::opCb, ctx(1), 0);
    DeviceManager_submitTransfer(address, 0x02, 0, USBDEVFS_URB_TYPE_BULK, 0, nullptr, nullptr, ctx(2), 3,
                                 Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(2));
    for (intptr_t id = 1; id <= 2; id++) {
        EXPECT_EQ(completions.of(id).status, -ENODEV);
        EXPECT_NE(completions.of(id).thread, std::this_thread::get_id());
    }
    // The failed completions ran on detached threads; the test waits for all of them to end before
    // it finishes.
    EXPECT_TRUE(Server_waitDetachedThreads(10000));
}

TEST_F(WorkerTest, OperationsRunInQueueOrderWithTheirResults)
{
    // The four operations are queued back to back, and completions.all() shows them finishing in
    // the same order, each with 0.
    DeviceManager_clearHalt(address, 0x81, Completions::opCb, ctx(1), 0);
    DeviceManager_resetEndpoint(address, 0x02, Completions::opCb, ctx(2), 0);
    DeviceManager_abortEndpoint(address, 0x81, Completions::opCb, ctx(3), 0);
    DeviceManager_reset(address, Completions::opCb, ctx(4), 0);
    ASSERT_TRUE(completions.waitFor(4));
    auto all = completions.all();
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(all[i].context, (intptr_t)i + 1);
        EXPECT_EQ(all[i].status, 0);
    }
    // failNext affects only the next call of that name. A failed clear-halt or reset reports -1,
    // not the negated errno that a set-interface failure gives below.
    FakeKernel_failNext(fd, "clearhalt", EPIPE);
    FakeKernel_failNext(fd, "reset", EIO);
    DeviceManager_clearHalt(address, 0x81, Completions::opCb, ctx(5), 0);
    DeviceManager_reset(address, Completions::opCb, ctx(6), 0);
    ASSERT_TRUE(completions.waitFor(6));
    EXPECT_EQ(completions.of(5).status, -1);
    EXPECT_EQ(completions.of(6).status, -1);
    // The injected failures are used up, so this reset succeeds.
    EXPECT_EQ(DeviceManager_resetSync(address), 0);
}

TEST_F(WorkerTest, SetConfiguration)
{
    // Configuration 0: the reset only.
    DeviceManager_setConfiguration(address, 0, 2, (const uint8_t[]){1, 1}, Completions::opCb, ctx(1), 0);
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.of(1).status, 0);
    EXPECT_EQ(callsStartingWith("reset").size(), 1u);
    EXPECT_TRUE(callsStartingWith("setconfig").empty());
    EXPECT_TRUE(callsStartingWith("setinterface").empty());

    // No interfaces: reset and set configuration.
    DeviceManager_setConfiguration(address, 2, 0, nullptr, Completions::opCb, ctx(2), 0);
    ASSERT_TRUE(completions.waitFor(2));
    EXPECT_EQ(callsStartingWith("setconfig"), (std::vector<std::string>{"setconfig 2"}));
    EXPECT_TRUE(callsStartingWith("setinterface").empty());

    // The third of four set-interface requests fails: the fourth is not made.
    uint8_t alts[4] = {0, 1, 2, 3};
    // Three scripted results are used in order: two successes, then EINVAL on the third call. The
    // operation stops there and reports -EINVAL.
    FakeKernel_failNext(fd, "setinterface", 0);  // 0: this call succeeds
    FakeKernel_failNext(fd, "setinterface", 0);
    FakeKernel_failNext(fd, "setinterface", EINVAL);
    DeviceManager_setConfiguration(address, 1, 4, alts, Completions::opCb, ctx(3), 0);
    // The alternate settings were copied when the operation was queued, so changing the caller's
    // array afterwards has no effect on the calls made.
    alts[3] = 9;  // copied at queueing: the caller's array may change afterwards
    ASSERT_TRUE(completions.waitFor(3));
    EXPECT_EQ(completions.of(3).status, -EINVAL);
    EXPECT_EQ(callsStartingWith("setinterface"),
              (std::vector<std::string>{"setinterface 0 0", "setinterface 1 1", "setinterface 2 2"}));

    // A failed reset is the result and nothing else is made.
    FakeKernel_failNext(fd, "reset", EIO);
    DeviceManager_setConfiguration(address, 1, 0, nullptr, Completions::opCb, ctx(4), 0);
    ASSERT_TRUE(completions.waitFor(4));
    EXPECT_EQ(completions.of(4).status, -1);
    // The count is still 2, from the ctx(2) and ctx(3) operations. The failed reset stopped ctx(4)
    // before its setconfig.
    EXPECT_EQ(callsStartingWith("setconfig").size(), 2u);

    // At most sixteen alternate settings are used.
    std::vector<uint8_t> many(40, 0);
    DeviceManager_setConfiguration(address, 1, 40, many.data(), Completions::opCb, ctx(5), 0);
    ASSERT_TRUE(completions.waitFor(5));
    // Three earlier calls plus 16: only the first sixteen of the forty alternate settings are
    // applied.
    EXPECT_EQ(callsStartingWith("setinterface").size(), 3u + 16u);
}

TEST_F(WorkerTest, ATransferFindingTheWorkerIdleIsSubmittedByItsRequester)
{
    // Every submitted URB is completed in full, which is why actualLength below equals the whole
    // 100 bytes.
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    std::thread::id submitter;
    FakeKernel_beforeNext(fd, "submit", [&submitter] { submitter = std::this_thread::get_id(); });
    std::vector<uint8_t> buffer(100);
    DeviceManager_submitTransfer(address, 0x81, 0x02, USBDEVFS_URB_TYPE_INTERRUPT, 100, nullptr, buffer.data(),
                                 ctx(1), 8, Completions::transferCb);
    // The hook ran on this thread during the call itself. With nothing queued, the requester
    // submits the URB directly instead of handing it to the worker.
    EXPECT_EQ(submitter, std::this_thread::get_id());
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.of(1).status, 0);
    EXPECT_EQ(completions.of(1).actualLength, 100);
    EXPECT_EQ(completions.of(1).connId, 8);
    auto urbs = FakeKernel_submitted(fd);
    ASSERT_EQ(urbs.size(), 1u);
    EXPECT_EQ(urbs[0].type, USBDEVFS_URB_TYPE_INTERRUPT);
    // The URB sent to the kernel carries USBDEVFS_URB_SHORT_NOT_OK for this request.
    EXPECT_EQ(urbs[0].flags, (unsigned)USBDEVFS_URB_SHORT_NOT_OK);
}

TEST_F(WorkerTest, ADirectTransferTakesTheDeviceTableTwiceAndItsCompletionNotAtAll)
{
    std::vector<uint8_t> buffer(16384);
    SyncList *table = DeviceManager_deviceTable();
    uint64_t before = SyncList_timesLocked(table);
    DeviceManager_submitTransfer(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, (uint32_t)buffer.size(), nullptr,
                                 buffer.data(), ctx(1), 0, Completions::transferCb);
    // The fake kernel holds the URB without completing it, which separates the submission's table
    // locking from the completion's.
    ASSERT_EQ(FakeKernel_heldCount(fd), 1u);
    // The worker's claim, and the device's handle.
    EXPECT_LE(SyncList_timesLocked(table) - before, 2u);
    uint64_t submitted = SyncList_timesLocked(table);
    // Completing the held URB with full length must deliver the callback without the reaper
    // locking the device table again.
    FakeKernel_completeHeld(fd, 1, 0, (int)buffer.size());
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.of(1).actualLength, (int32_t)buffer.size());
    EXPECT_EQ(SyncList_timesLocked(table), submitted) << "the reaper reached the table";
}

TEST_F(WorkerTest, TransfersAndOperationsKeepTheirOrderWhoeverSubmits)
{
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    std::mutex orderLock;
    std::vector<std::string> order;
    auto note = [&](const std::string &what) {
        std::lock_guard<std::mutex> hold(orderLock);
        order.push_back(what);
    };
    // 1. An operation queued while a requester submits a transfer itself waits for it:
    //    the clear halt is queued from inside the submission and held there a while.
    std::thread queuer;
    // The hook runs inside the first submission. It starts a thread that queues a clear-halt, then
    // sleeps 300 ms while still inside the submission. The clear-halt must wait for this
    // submission to finish rather than overtake it.
    FakeKernel_beforeNext(fd, "submit", [&] {
        queuer = std::thread([] { DeviceManager_clearHalt(21, 0x81, Completions::opCb, ctx(2), 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        note("submit 1");
    });
    FakeKernel_beforeNext(fd, "clearhalt", [&] { note("clearhalt 2"); });
    std::vector<uint8_t> buffer(16);
    // The server's own transfers (connection 0): the device is bound to no connection here.
    DeviceManager_submitTransfer(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 16, nullptr, buffer.data(), ctx(1), 0,
                                 Completions::transferCb);
    // The thread is joined before the completions are awaited, so its request has certainly been
    // queued.
    queuer.join();
    ASSERT_TRUE(completions.waitFor(2));
    // 2. A transfer that finds an operation queued or running goes behind it, to the worker.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The reset blocks in its hook until release is set, so it is still running when the transfer
    // below is requested.
    FakeKernel_beforeNext(fd, "reset", [&] {
        released.wait();
        note("reset 3");
    });
    std::thread::id submitter;
    DeviceManager_reset(address, Completions::opCb, ctx(3), 0);
    FakeKernel_beforeNext(fd, "submit", [&] {
        submitter = std::this_thread::get_id();
        note("submit 4");
    });
    DeviceManager_submitTransfer(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 16, nullptr, buffer.data(), ctx(4), 0,
                                 Completions::transferCb);
    // Releasing only after submitTransfer has returned guarantees the transfer saw the reset
    // queued or running.
    release.set_value();
    ASSERT_TRUE(completions.waitFor(4));
    EXPECT_EQ(order, (std::vector<std::string>{"submit 1", "clearhalt 2", "reset 3", "submit 4"}));
    EXPECT_NE(submitter, std::this_thread::get_id()) << "queued behind the reset, so the worker submits it";
    for (intptr_t id = 1; id <= 4; id++)
        EXPECT_EQ(completions.of(id).status, 0) << id;
}

namespace {
// Records the completion and, for context 1, queues a clear-halt for the same device from inside
// the callback. The test passes only if that request is queued and run afterwards rather than
// blocking.
void queueBehindCb(int result, void *context)
{
    Completions::opCb(result, context);
    // A completion may queue a further operation for the same device.
    if (reinterpret_cast<intptr_t>(context) == 1)
        DeviceManager_clearHalt(21, 0x81, Completions::opCb, ctx(2), 0);
}
}

TEST_F(WorkerTest, CompletionMayQueueTheNextOperation)
{
    DeviceManager_abortEndpoint(address, 0x81, queueBehindCb, ctx(1), 0);
    ASSERT_TRUE(completions.waitFor(2));
    EXPECT_EQ(completions.of(2).status, 0);
}

// Holds whichever thread delivers the completion for one second after recording it, which keeps
// the worker busy.
void blockingCb(int result, void *context)
{
    Completions::opCb(result, context);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

// Timeline: the reset completes and then stalls the worker for 1000 ms, while clear-halts 2 to 5
// wait behind it. The removal starts, and after 600 ms clear-halts 6 to 9 are queued behind its
// stop element.
TEST_F(WorkerTest, OperationsBehindTheStopElementStillCompleteOnce)
{
    // The worker is held up by a slow completion while the device is removed; operations
    // queued before and after the removal's stop element all complete exactly once.
    DeviceManager_reset(address, blockingCb, ctx(1), 0);
    for (intptr_t id = 2; id <= 5; id++)
        DeviceManager_clearHalt(address, 0x81, Completions::opCb, ctx(id), 0);
    std::thread remover([this] { DeviceManager_unmanageDevice(address); });
    // The removal has appended its stop element by now (its own pause is 100 ms); the worker
    // is still in the completion. Wide margins: the machine may be loaded.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    for (intptr_t id = 6; id <= 9; id++)
        DeviceManager_clearHalt(address, 0x81, Completions::opCb, ctx(id), 0);
    remover.join();
    ASSERT_TRUE(completions.waitFor(9));
    // The extra pause gives any second delivery time to arrive, so the count of 9 and the per-id
    // counts of 1 rule out duplicates.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(completions.all().size(), 9u);
    for (intptr_t id = 1; id <= 9; id++)
        EXPECT_EQ(completions.countOf(id), 1u) << id;
    // Queued before the removal ran on a torn-down device; behind it, no device.
    EXPECT_EQ(completions.of(9).status, -19);
    // The removal found operations still outstanding and logged the warning once.
    EXPECT_EQ(logCount("Warning, device being removed with ops outstanding"), 1);
}

}
