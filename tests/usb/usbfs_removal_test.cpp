// Back-end set-up and shutdown, device removal, and an exactly-once stress run of
// transfers and operations with devices removed under them.
#include "usb_test_support.h"

#include "devices/device_manager.h"
#include "devices/device_ops.h"
#include "usb/usb_device.h"
#include "runtime/platform.h"
#include "usb/usbfs.h"
#include "usb/usbfs_internal.h"
#include "usb/usbfs_kernel.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace {

// Fixture for the URB size and control-timeout settings; it adds nothing to BackendTest.
struct UrbSizeTest : BackendTest {};

TEST_F(UrbSizeTest, KernelReleaseChoosesTheUrbSizes)
{
    struct {
        const char *release;
        int32_t bulk, iso;
        const char *log;
    } cases[] = {
        {"3.2.0-4-armmp", 16384, 196608, "Using small URB's"},
        {"3.3.8", 9437184, 9437184, "Using large URB's"},
        {"4.9.0\n", 9437184, 9437184, "Using large URB's"},
        {"2.6.32", 16384, 196608, "Using small URB's"},
        {"x.y", 16384, 196608, "Using small URB's"},
        {"4", 16384, 196608, "Warning, failed quering minor linux version '4', defaulting to small URB sizes"},
        {"", 16384, 196608, "Warning, failed quering major linux version '', defaulting to small URB sizes"},
    };
    for (auto &c : cases) {
        // Starts each case from the large sizes, switching to small when the case expects small
        // ones.
        char large[] = "9.9";
        Usbfs_chooseUrbSizes(large);
        if (c.bulk == 16384)
            useSmallUrbs();
        std::string text = c.release;
        int before = logCount(c.log);
        // The release text is passed as a writable char buffer, as with large above.
        Usbfs_chooseUrbSizes(text.data());
        EXPECT_EQ(Usbfs_maxBulkUrbBytes(), c.bulk) << c.release;
        EXPECT_EQ(Usbfs_maxIsoUrbBytes(), c.iso) << c.release;
        EXPECT_EQ(logCount(c.log), before + 1) << c.release;
    }
}

TEST_F(UrbSizeTest, ReleaseFileAndControlTimeout)
{
    // The fixture started without a release file: warning, small sizes, default timeout.
    EXPECT_EQ(logCount("Warning, failed quering oslrease for the linux version, defaulting to small URB sizes, 2 "
                       "(No such file or directory)"),
              1);
    // The default control timeout is 3.
    EXPECT_EQ(Usbfs_controlTimeout(), 3);
    std::string proc = std::string(dir) + "/proc/sys/kernel";
    ASSERT_EQ(system(("mkdir -p " + proc).c_str()), 0);
    // The release file is written where Platform_setRoot makes Usbfs_detectUrbSizes read it; 6.1
    // gives the large bulk size.
    std::ofstream(proc + "/osrelease") << "6.1.0-58-amd64\n";
    Platform_setRoot(dir);
    Usbfs_detectUrbSizes();
    Platform_setRoot(nullptr);
    EXPECT_EQ(Usbfs_maxBulkUrbBytes(), 9437184);
}

TEST_F(UrbSizeTest, OrphansAfterShutdownStillComplete)
{
    // Even after the back end has shut down, a submit must still call its completion once, with
    // -19. A second shutdown is also accepted.
    Usbfs_shutdown();
    uint8_t buffer[8];
    Usbfs_submitBulk(77, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 8, nullptr, buffer, ctx(1), 2, Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.of(1).status, -19);
    Usbfs_shutdown();
}

TEST_F(UrbSizeTest, ClosedDescriptorIsNeverUsedAgainEvenWhenItsNumberIsReused)
{
    int first = FakeKernel_createDevice();
    UsbfsHandle *handle = UsbfsHandle_new(first);
    // The extra retain keeps the handle alive across its close, as for a thread that looked up the
    // device before removal.
    UsbfsHandle_retain(handle);  // a thread that looked the device up before its removal
    UsbfsHandle_close(handle);
    UsbfsHandle_release(handle);
    int second = FakeKernel_createDevice();
    // The new device gets the closed descriptor's number, so a handle that went by the number
    // would reach it.
    ASSERT_EQ(second, first) << "the fake hands the number out again";
    errno = 0;
    // A call through the closed handle fails with -1 and errno ENODEV. The new descriptor with the
    // same number records nothing.
    EXPECT_EQ(UsbfsHandle_call(handle, [](int fd) { return UsbfsKernel_reset(fd); }), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_TRUE(FakeKernel_calls(second).empty());
    // This release matches the retain above.
    UsbfsHandle_release(handle);
}

struct RemovalTest : BackendTest {
    // The fake descriptor of the device at address 31, kept for inspecting its polls and
    // submissions.
    int fd = -1;
    const uint32_t address = 31;
    void SetUp() override
    {
        BackendTest::SetUp();
        // Small URBs make the transfer sizes below split as expected.
        useSmallUrbs();
        fd = addDevice(address);
    }
    // Time the removal takes, measured on the steady clock in whole milliseconds.
    long removalMs()
    {
        auto start = std::chrono::steady_clock::now();
        DeviceManager_unmanageDevice(address);
        return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    }
};

TEST_F(RemovalTest, UrbsThatComeBackTakeNoSecondPause)
{
    std::vector<uint8_t> buffer(64);
    Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, buffer.data(), ctx(1), 2,
                     Completions::transferCb);
    long ms = removalMs();
    // The reaper's waits had no time limit (it has its wake-up descriptor): the removal
    // ended because it woke the reaper, never by the reaper's poll running out.
    std::vector<int> limits = FakeKernel_pollLimits(fd);
    EXPECT_FALSE(limits.empty());
    // -1 is an unlimited poll wait.
    for (int limit : limits)
        EXPECT_EQ(limit, -1);
    // One pause of 100 ms for the discarded URBs to come back; a second one would make it
    // at least 350 ms, which no scheduling delay turns the first one into. Nothing but the
    // time tells the two apart: the pauses are sleeps.
    EXPECT_GE(ms, 100);
    // 350 ms is the bound the comment above gives for a second pause.
    EXPECT_LT(ms, 350);
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.countOf(1), 1u);
    // The one bulk completion arrives exactly once.
    EXPECT_EQ(FakeKernel_openDescriptors(), 0) << "the descriptor is closed at removal";
}

TEST_F(RemovalTest, UnresponsiveDeviceWaitsOnceMoreAndCompletesWithNoDevice)
{
    // The unresponsive device holds every URB it is given, so only removal can end them.
    FakeKernel_setUnresponsive(fd, true);
    // Three small bulk URBs' worth (3 × 16384 bytes), plus a control read of 18 bytes.
    std::vector<uint8_t> buffer(3 * 16384);
    Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, (uint32_t)buffer.size(), nullptr, buffer.data(),
                     ctx(1), 2, Completions::transferCb);
    Usbfs_submitControl(address, 0, 0, 0x80, 6, 0x100, 0, 18, nullptr, buffer.data(), ctx(2), 2,
                        Completions::transferCb);
    long ms = removalMs();
    // With URBs that never come back, removal takes at least 350 ms.
    EXPECT_GE(ms, 350);
    // One that waited for the device would never end; this guards against that hang only.
    EXPECT_LT(ms, 60000) << "a device that stops answering must not hold up its removal";
    ASSERT_TRUE(completions.waitFor(2));
    // The extra 100 ms gives a late second completion time to arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(completions.all().size(), 2u);
    EXPECT_EQ(completions.of(1).status, -19);
    // A transfer ended by removal reports no bytes.
    EXPECT_EQ(completions.of(1).actualLength, 0);
    EXPECT_EQ(completions.of(2).status, -19);
}

TEST_F(RemovalTest, TransferQueuedDuringRemovalCompletesWithNoDevice)
{
    // The worker is busy while the device's back end is torn down; the transfer queued behind
    // it is submitted on a device without descriptor.
    DeviceManager_reset(address,
                        [](int result, void *context) {
                            // Delays the reset's completion callback by 250 ms, in the worker, so
                            // the transfer queued next is still waiting when removal runs.
                            std::this_thread::sleep_for(std::chrono::milliseconds(250));
                            Completions::opCb(result, context);
                        },
                        ctx(1), 0);
    std::vector<uint8_t> buffer(64);
    DeviceManager_submitTransfer(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, buffer.data(), ctx(2), 2,
                                 Completions::transferCb);
    DeviceManager_unmanageDevice(address);
    ASSERT_TRUE(completions.waitFor(2));
    EXPECT_EQ(completions.of(2).status, -19);
    EXPECT_EQ(completions.of(2).actualLength, 0);
    // The transfer completes -19 without reaching the fake kernel.
    EXPECT_TRUE(FakeKernel_submitted(fd).empty());
}

// ---- exactly-once stress ----

struct Transfer {
    // Buffer, isochronous packet descriptors and per-packet results must live until the
    // completion. They stay in Transfer until the test ends.
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> packets;
    std::vector<uint8_t> results;
    // Atomic because completions arrive on back-end threads; a final count above one means a
    // duplicate.
    std::atomic<int> completions{0};
};

// Callbacks get only their context, which holds the transfer's index into this vector; it is set
// for the stress run only.
std::vector<std::unique_ptr<Transfer>> *stressTransfers = nullptr;

// Only the completion count matters here; status and lengths are ignored.
void stressTransferCb(void *context, int32_t, int32_t, int32_t, int32_t, uint16_t)
{
    (*stressTransfers)[(size_t)reinterpret_cast<intptr_t>(context)]->completions++;
}

void stressOpCb(int, void *context)
{
    (*stressTransfers)[(size_t)reinterpret_cast<intptr_t>(context)]->completions++;
}

// Submits the stress run's request id to the device at address; its kind follows i: bulk
// IN, control IN, isochronous IN, bulk OUT through the device manager, clear-halt, abort.
void submitStressRequest(int i, uint32_t address, size_t id)
{
    Transfer &t = *(*stressTransfers)[id];
    void *context = reinterpret_cast<void *>((intptr_t)id);
    switch (i % 6) {
    case 0:
        // 40000 bytes exceeds the small bulk URB size of 16384.
        t.buffer.resize(40000);
        Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 40000, nullptr, t.buffer.data(), context, 1,
                         stressTransferCb);
        break;
    case 1:
        t.buffer.resize(20000);
        // A vendor IN control request (0xc0) reading 20000 bytes.
        Usbfs_submitControl(address, 0, 0, 0xc0, 1, 0, 0, 20000, nullptr, t.buffer.data(), context, 1,
                            stressTransferCb);
        break;
    case 2: {
        t.buffer.resize(3000);
        // 300 packet descriptors, each given length 10 in its first 4 bytes (the length field),
        // for 3000 bytes in total. results has the same size as packets.
        t.packets.assign(300 * sizeof(struct usbdevfs_iso_packet_desc), 0);
        t.results.assign(t.packets.size(), 0);
        for (int p = 0; p < 300; p++) {
            uint32_t length = 10;
            memcpy(&t.packets[(size_t)p * sizeof(struct usbdevfs_iso_packet_desc)], &length, 4);
        }
        Usbfs_submitIso(address, 0x83, 300, 3000, nullptr, t.buffer.data(), t.results.data(), t.packets.data(),
                        context, 1, stressTransferCb);
        break;
    }
    case 3:
        t.buffer.resize(20000);
        // A bulk OUT on endpoint 0x02, queued through the device manager, with the buffer as data
        // to send.
        DeviceManager_submitTransfer(address, 0x02, 0, USBDEVFS_URB_TYPE_BULK, 20000, t.buffer.data(), nullptr,
                                     context, 0, stressTransferCb);
        break;
    case 4:
        // Endpoint operations complete through stressOpCb, counting in the same way as transfers.
        DeviceManager_clearHalt(address, 0x81, stressOpCb, context, 0);
        break;
    default:
        DeviceManager_abortEndpoint(address, 0x81, stressOpCb, context, 0);
        break;
    }
}

// Waits, at most 30 s, until every transfer completed; the number still not completed.
size_t waitForEveryCompletion(const std::vector<std::unique_ptr<Transfer>> &transfers)
{
    // The whole list is rescanned every 50 ms until nothing is missing or 30 s have passed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t missing = 0;
    do {
        missing = 0;
        for (auto &t : transfers)
            missing += t->completions == 0 ? 1 : 0;
        if (missing > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (missing > 0 && std::chrono::steady_clock::now() < deadline);
    return missing;
}

struct StressTest : BackendTest {};

TEST_F(StressTest, EveryCompletionRunsExactlyOnceWhileDevicesComeAndGo)
{
    useSmallUrbs();
    // 4 submitters × 1500 requests give 6000 transfers, spread over 3 devices at addresses 41 to
    // 43.
    const int devices = 3, submitters = 4, perSubmitter = 1500;
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (int i = 0; i < submitters * perSubmitter; i++)
        transfers.push_back(std::make_unique<Transfer>());
    stressTransfers = &transfers;

    std::atomic<uint32_t> turn{0};
    // Shared by every device and rebuilt onto each new one. One URB in three is held. Of those
    // answered, one turn in seven fails -EPIPE. A control URB reports 8 bytes less than its
    // buffer, the setup packet's length.
    auto responder = [&turn](struct usbdevfs_urb *urb) {
        uint32_t n = turn++;
        if (n % 3 == 0)
            return false;  // held until the completer or a removal gets to it
        urb->status = (n % 7 == 0) ? -EPIPE : 0;
        urb->actual_length = urb->type == USBDEVFS_URB_TYPE_CONTROL ? urb->buffer_length - 8 : urb->buffer_length;
        return true;
    };
    // Atomic because the remover replaces a device's descriptor while the completer reads it.
    std::atomic<int> fds[devices];
    for (int d = 0; d < devices; d++) {
        fds[d] = addDevice(41 + (uint32_t)d);
        FakeKernel_setResponder(fds[d], responder);
    }

    std::atomic<bool> stop{false};
    std::atomic<int> removals{0};
    std::thread completer([&] {
        while (!stop) {
            for (int d = 0; d < devices; d++)
                FakeKernel_completeHeld(fds[d], 2, 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread remover([&] {
        for (int round = 0; !stop; round++) {
            int d = round % devices;
            // Every fourth round, starting with round 1, the device is made unresponsive first, so
            // some removals meet URBs that never come back.
            if (round % 4 == 1)
                FakeKernel_setUnresponsive(fds[d], true);
            DeviceManager_unmanageDevice(41 + (uint32_t)d);
            removals++;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The same address comes back with a new descriptor and the shared responder.
            fds[d] = addDevice(41 + (uint32_t)d);
            FakeKernel_setResponder(fds[d], responder);
        }
    });
    std::vector<std::thread> threads;
    for (int s = 0; s < submitters; s++) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < perSubmitter; i++) {
                size_t id = (size_t)(s * perSubmitter + i);
                // The device is chosen by (i + s) % 3, and the request kind by i % 6, so every
                // kind meets every device. Ids do not overlap across submitters.
                submitStressRequest(i, 41 + (uint32_t)((i + s) % devices), id);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    // Let the last requests come back, then remove every device: what is still held ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Stopped only after every submitter finished and 200 ms passed, so removals run during the
    // whole submission.
    stop = true;
    remover.join();
    completer.join();
    // Removing every device last ends whatever the responder still holds.
    for (int d = 0; d < devices; d++)
        DeviceManager_unmanageDevice(41 + (uint32_t)d);

    size_t missing = waitForEveryCompletion(transfers);
    // A further 200 ms gives any late second completion time to be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t duplicates = 0;
    for (auto &t : transfers)
        duplicates += t->completions > 1 ? 1 : 0;
    // At least two removals must have happened, so devices really went away while transfers ran.
    EXPECT_GE(removals.load(), 2) << "devices must go away while transfers run";
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(duplicates, 0u);
    // Cleared so no later callback reaches the vector once it is destroyed.
    stressTransfers = nullptr;
}

}
