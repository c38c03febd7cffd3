// Device arrival, the device-list notices, binding, unbinding, kicks, removals and the
// manager's stop, over the fake kernel and a recording connection server.
#include "device_manager_fixture.h"
#include "server/thread_start_fake.h"

#include "devices/bindings.h"
#include "devices/device_manager.h"
#include "devices/device_ops.h"
#include "protocol/client_warnings.h"
#include "protocol/protocol.h"
#include "runtime/config.h"
#include "server/message.h"
#include "usb/usb_device.h"
#include "usb/usbfs.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

TEST_F(DeviceManagerTest, ArrivalsAreAnnouncedAndTheListCarriesTheRequestsHeaderWords)
{
    Message *request = Message_alloc(MSG_LIST_DEVICES, 0);
    for (size_t i = 5; i < 29; i++)
        Message_bytes(request)[i] = static_cast<uint8_t>(i);
    DeviceManager_sendDeviceList(4, request);
    EXPECT_TRUE(FakeTcpServer_records().empty()) << "no device, no message";

    addDevice(112, "/sys/bus/usb/devices/1-1.2");
    addDevice(13, "/sys/bus/usb/devices/1-3");
    EXPECT_EQ(story(), (Story{"info* 112 1", "info* 13 1"}));
    auto arrivals = FakeTcpServer_records();
    EXPECT_EQ(std::vector<uint8_t>(arrivals[0].bytes.begin() + 5, arrivals[0].bytes.begin() + 29),
              std::vector<uint8_t>(24, 0));

    FakeTcpServer_clear();
    DeviceManager_sendDeviceList(4, request);
    EXPECT_EQ(story(), (Story{"info 4 112 1", "info 4 13 1"}));
    for (const auto &m : FakeTcpServer_records())
        EXPECT_EQ(memcmp(m.bytes.data() + 5, Message_bytes(request) + 5, 24), 0);
    Message_free(request);
}

TEST_F(DeviceManagerTest, BindDetachesTheDriverAndAnswersBeforeTellingEveryone)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    FakeTcpServer_clear();
    DeviceManager_bind(7, 112);
    EXPECT_EQ(story(), (Story{"bind 7 1", "info* 112 3"}));
    EXPECT_TRUE(DeviceManager_isBound(112));
    EXPECT_EQ(FakeKernel_callsStartingWith(fd, "disconnect").size(), 1u);
    EXPECT_EQ(FakeKernel_callsStartingWith(fd, "reset").size(), 1u);
    Notice notice = noticeOf(FakeTcpServer_records()[1]);
    EXPECT_EQ(notice.uuid0, 7 * 16);
    EXPECT_EQ(notice.peer, htonl(FAKE_PEER_NETWORK | 7));
    EXPECT_EQ(notice.clientId, "client-7");
    EXPECT_EQ(notice.clientInfo, "info-7");
    EXPECT_EQ(logCount("Device 112 [1234:5678] BOUND to connection 7"), 1);

    // Bound already: nothing runs, nothing is sent.
    FakeTcpServer_clear();
    DeviceManager_bind(8, 112);
    EXPECT_TRUE(FakeTcpServer_records().empty());
    EXPECT_EQ(FakeKernel_callsStartingWith(fd, "reset").size(), 1u);

    // The list shows the holder.
    DeviceManager_sendDeviceList(9, nullptr);
    ASSERT_EQ(story(), (Story{"info 9 112 3"}));
    EXPECT_EQ(noticeOf(FakeTcpServer_records()[0]).clientId, "client-7");
}

TEST_F(DeviceManagerTest, BindOfAnAddressNoDeviceHasFailsWithBindError)
{
    DeviceManager_bind(7, 99);
    EXPECT_EQ(story(), (Story{"text 7", "bind 7 -1"}));
    EXPECT_EQ(FakeTcpServer_records()[1].bytes[37], 2) << "speed of an unknown device";
    EXPECT_FALSE(DeviceManager_isBound(99));
    EXPECT_EQ(logCount("Error binding device 99 [0000:0000] to connection 7, BIND_ERROR"), 1);
}

TEST_F(DeviceManagerTest, UnbindsByTheHolderByAKickAndByTheConnectionLeaving)
{
    addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    addKeyboard(113, "/sys/bus/usb/devices/1-1.3");
    addKeyboard(114, "/sys/bus/usb/devices/1-1.4");
    DeviceManager_bind(7, 112);
    DeviceManager_bind(7, 113);
    DeviceManager_bind(8, 114);
    FakeTcpServer_clear();

    DeviceManager_requestUnbind(9, 555); // not bound: nothing
    DeviceManager_requestUnbind(7, 112); // the holder
    DeviceManager_requestUnbind(9, 114); // a kick
    EXPECT_EQ(story(), (Story{"unbound 7 1", "info* 112 1", "unbound 8 2", "info* 114 1"}));
    EXPECT_EQ(noticeOf(FakeTcpServer_records()[1]).uuid0, 0) << "no holder after an unbind";
    EXPECT_EQ(logCount("Device 112 [1234:5678] UNBOUND from connection 7"), 1);

    FakeTcpServer_clear();
    DeviceManager_unbindConnection(7);
    EXPECT_EQ(story(), (Story{"unbound 7 1", "info* 113 1"}));
    EXPECT_FALSE(DeviceManager_isBound(113));
    uint32_t address113 = 113;
    uint8_t state[2] = {DEVICE_AVAILABLE, 0};
    SyncList_forEach(DeviceManager_deviceTable(), UsbDevice_addressMatchesCb, UsbDevice_stateEqualsCb,
                     &address113, state, 1);
    EXPECT_EQ(state[1], 1);
}

TEST_F(DeviceManagerTest, RemovingABoundDeviceSurpriseUnbindsItOnce)
{
    addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    DeviceManager_bind(7, 112);
    FakeTcpServer_clear();
    DeviceManager_removeDevice(112);
    DeviceManager_removeDevice(112);
    DeviceManager_unbindConnection(7);
    EXPECT_EQ(story(), (Story{"unbound 7 1", "info* 112 0"}));
    EXPECT_EQ(logCount("Device 112 [1234:5678] SURPRISE UNBOUND from connection 7"), 1);
    EXPECT_EQ(logCount("Unmanaging device 112"), 1);
    EXPECT_FALSE(DeviceManager_isBound(112));
    EXPECT_FALSE(DeviceManager_exists(112));
}

// The removal arrives while the bind waits for its reset: it waits for the bind to end,
// then releases the fresh binding; the state-0 notice comes last.
TEST_F(DeviceManagerTest, ARemovalDuringABindWaitsForItThenSurpriseUnbinds)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    FakeTcpServer_clear();
    std::future<void> removal;
    std::promise<void> removalStarted;
    FakeKernel_beforeNext(fd, "reset", [&] {
        removal = std::async(std::launch::async, [&] {
            removalStarted.set_value();
            DeviceManager_removeDevice(112);
        });
        removalStarted.get_future().wait();
        // Give the removal time to run ahead if nothing held it back.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    DeviceManager_bind(7, 112);
    removal.wait();
    EXPECT_EQ(story(), (Story{"bind 7 1", "info* 112 3", "unbound 7 1", "info* 112 0"}));
    EXPECT_FALSE(DeviceManager_isBound(112));
}

// What the holder queued behind a slow operation is still waiting when the holder is
// kicked and another client binds the device: transfers and operations alike must fail,
// never reach the device that now belongs to someone else; so must an operation that a
// completion queues after the unbind (the abort, clear-halt, reset-endpoint chain).
TEST_F(DeviceManagerTest, WhatAConnectionQueuedBeforeItLostTheDeviceNeverReachesTheNextHolder)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    DeviceManager_bind(7, 112);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The worker is held by this reset's completion until the test lets it go.
    static std::shared_future<void> hold;
    hold = released;
    DeviceManager_reset(
        112, [](int, void *) { hold.wait(); }, nullptr, 0);
    uint8_t out[4] = {1, 2, 3, 4};
    DeviceManager_submitTransfer(112, 0x02, 0, USBDEVFS_URB_TYPE_BULK, sizeof out, out, nullptr, ctx(1), 7,
                                 Completions::transferCb);
    DeviceManager_clearHalt(112, 0x81, Completions::opCb, ctx(2), 7);
    DeviceManager_reset(112, Completions::opCb, ctx(3), 7);
    DeviceManager_setConfiguration(112, 1, 0, nullptr, Completions::opCb, ctx(4), 7);
    DeviceManager_abortEndpoint(
        112, 0x81,
        [](int result, void *context) {
            DeviceManager_resetEndpoint(112, 0x81, Completions::opCb, ctx(6), 7);
            Completions::opCb(result, context);
        },
        ctx(5), 7);
    FakeKernel_forgetHistory(fd);
    DeviceManager_requestUnbind(8, 112); // a kick
    // The new holder's bind resets the device through the same worker, so it waits too.
    auto bind = std::async(std::launch::async, [] { DeviceManager_bind(8, 112); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set_value();
    bind.wait();
    ASSERT_TRUE(completions.waitFor(6));
    EXPECT_EQ(completions.of(1).connId, 7);
    for (intptr_t id = 1; id <= 6; id++)
        EXPECT_EQ(completions.of(id).status, -19) << "request " << id;
    EXPECT_TRUE(FakeKernel_submitted(fd).empty());
    for (const char *call : {"clearhalt", "resetep", "setconfig", "abort"})
        EXPECT_TRUE(FakeKernel_callsStartingWith(fd, call).empty()) << call;
    EXPECT_EQ(DeviceManager_getHolder(112), 8);
    // The new holder's own requests go through.
    DeviceManager_submitTransfer(112, 0x02, 0, USBDEVFS_URB_TYPE_BULK, sizeof out, out, nullptr, ctx(7), 8,
                                 Completions::transferCb);
    DeviceManager_clearHalt(112, 0x81, Completions::opCb, ctx(8), 8);
    ASSERT_TRUE(completions.waitFor(8));
    EXPECT_EQ(completions.of(7).status, 0);
    EXPECT_EQ(completions.of(8).status, 0);
    EXPECT_EQ(FakeKernel_submitted(fd).size(), 1u);
    EXPECT_EQ(FakeKernel_callsStartingWith(fd, "clearhalt").size(), 1u);
}

// The holder's requests that passed the holder gate just before a kick reach usbfs at the
// moment the unbind gives the interfaces back, on every path: control and isochronous from
// the receive thread, bulk submitted directly while the worker is idle, a control request
// performed by ioctl, and an operation of the worker. None may reach the device after its
// release (usbfs would claim the interface again and the kernel driver could not have it
// back); each gets -19. What was in flight is discarded before the release.
TEST_F(DeviceManagerTest, AKickedHoldersRequestsOnTheirWayAtTheReleaseReachNothing)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    DeviceManager_bind(7, 112);
    static uint8_t in[64];
    DeviceManager_submitTransfer(112, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, in, ctx(1), 7,
                                 Completions::transferCb);
    for (int i = 0; i < 500 && FakeKernel_heldCount(fd) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(FakeKernel_heldCount(fd), 1u);

    size_t submittedAtRelease = 0;
    size_t discardsAtRelease = 0;
    FakeKernel_beforeNext(fd, "release", [&] {
        submittedAtRelease = FakeKernel_submitted(fd).size();
        discardsAtRelease = FakeKernel_callsStartingWith(fd, "discard").size();
        // From another thread, as a receive thread or the worker would send them.
        std::async(std::launch::async, [] {
            static uint8_t buffer[256];
            static uint8_t packets[12] = {8};
            Usbfs_submitControl(112, 0, 0, 0x80, 6, 0x100, 0, 18, nullptr, buffer, ctx(2), 7,
                                Completions::transferCb);
            Usbfs_submitControl(112, 0, 0, 0x01, 11, 1, 0, 0, nullptr, nullptr, ctx(3), 7, Completions::transferCb);
            DeviceManager_submitTransfer(112, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, buffer, ctx(4), 7,
                                         Completions::transferCb);
            Usbfs_submitIso(112, 0x83, 1, 8, nullptr, buffer, buffer + 64, packets, ctx(5), 7,
                            Completions::transferCb);
            DeviceManager_clearHalt(112, 0x81, Completions::opCb, ctx(6), 7);
        }).wait();
    });
    DeviceManager_requestUnbind(8, 112); // a kick
    ASSERT_TRUE(completions.waitFor(6));
    EXPECT_EQ(completions.countOf(1), 1u);
    EXPECT_NE(completions.of(1).status, 0) << "the transfer in flight was discarded";
    for (intptr_t id = 2; id <= 6; id++)
        EXPECT_EQ(completions.of(id).status, -19) << "request " << id;
    EXPECT_EQ(discardsAtRelease, 1u) << "what was in flight is discarded before the release";
    EXPECT_EQ(FakeKernel_submitted(fd).size(), submittedAtRelease) << "a URB reached usbfs after the release";
    std::vector<std::string> calls = FakeKernel_calls(fd);
    // The unbind's release, after the bind's own (the capture's reset releases and claims).
    auto release = std::find(std::find(calls.begin(), calls.end(), "discard"), calls.end(), "release 0");
    ASSERT_NE(release, calls.end());
    for (auto call = release; call != calls.end(); ++call)
        for (const char *op : {"claim", "setinterface", "clearhalt", "reset"})
            EXPECT_NE(call->rfind(op, 0), 0u) << *call << " after the release";
    EXPECT_TRUE(FakeKernel_callsStartingWith(fd, "clearhalt").empty());

    // The kicker binds it; a request of the old holder admitted before the kick and sent
    // only now is still refused, the new holder's goes through.
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    DeviceManager_bind(8, 112);
    size_t before = FakeKernel_submitted(fd).size();
    Usbfs_submitControl(112, 0, 0, 0x80, 6, 0x100, 0, 18, nullptr, in, ctx(7), 7, Completions::transferCb);
    Usbfs_submitControl(112, 0, 0, 0x80, 6, 0x100, 0, 18, nullptr, in, ctx(8), 8, Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(8));
    EXPECT_EQ(completions.of(7).status, -19);
    EXPECT_EQ(completions.of(8).status, 0);
    EXPECT_EQ(FakeKernel_submitted(fd).size(), before + 1);
}

// A submission that passed the gate and is on its way into usbfs when the kick comes: the
// unbind waits for it, so the URB is in flight (and discarded) before the release.
TEST_F(DeviceManagerTest, AnUnbindWaitsForASubmissionAlreadyOnItsWay)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    DeviceManager_bind(7, 112);
    std::future<void> kick;
    // The submission may be made by the device's worker rather than by this thread: the
    // kick is known to have started only once the hook said so.
    std::promise<void> kickStarted;
    FakeKernel_beforeNext(fd, "submit", [&] {
        kick = std::async(std::launch::async, [] { DeviceManager_requestUnbind(8, 112); });
        kickStarted.set_value();
        // Time for the kick to run ahead if nothing held it back.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    size_t submittedAtRelease = 0;
    FakeKernel_beforeNext(fd, "release", [&] { submittedAtRelease = FakeKernel_submitted(fd).size(); });
    static uint8_t in[64];
    DeviceManager_submitTransfer(112, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, in, ctx(1), 7,
                                 Completions::transferCb);
    ASSERT_EQ(kickStarted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    kick.wait();
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(submittedAtRelease, 1u);
    EXPECT_EQ(completions.of(1).status, -ECONNRESET) << "discarded by the unbind";
    EXPECT_EQ(FakeKernel_heldCount(fd), 0u);
}

TEST_F(DeviceManagerTest, TwoRemovalsAndAnUnbindOfOneDeviceTogetherRunEachStepOnce)
{
    for (int round = 0; round < 20; round++) {
        addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
        DeviceManager_bind(7, 112);
        FakeTcpServer_clear();
        auto a = std::async(std::launch::async, [] { DeviceManager_removeDevice(112); });
        auto b = std::async(std::launch::async, [] { DeviceManager_unmanageDevice(112); });
        auto c = std::async(std::launch::async, [] { DeviceManager_requestUnbind(7, 112); });
        a.wait();
        b.wait();
        c.wait();
        Story lines = story();
        // Either the unbind came first (state 1, then the removal's state 0) or the removal
        // did (a surprise unbind and state 0); never a state 1 after the state 0.
        bool unbindFirst = lines == Story{"unbound 7 1", "info* 112 1", "info* 112 0"};
        bool removalFirst = lines == Story{"unbound 7 1", "info* 112 0"};
        EXPECT_TRUE(unbindFirst || removalFirst) << ::testing::PrintToString(lines);
        EXPECT_FALSE(DeviceManager_exists(112));
    }
}

// Its transfers would never complete without a reaper: such a device is not shared.
TEST_F(DeviceManagerTest, ADeviceWhoseReaperCannotStartIsNotShared)
{
    ThreadStartFake_failNext(1); // the first thread of an arrival is the reaper
    addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    EXPECT_FALSE(DeviceManager_exists(112));
    EXPECT_EQ(logCount("Error 11 starting the URB reaper of device 112"), 1);
    EXPECT_EQ(logCount("Error, device 112 will not be shared"), 1);
    EXPECT_EQ(story(), (Story{"info* 112 0"})) << "never announced as available";
}

TEST_F(DeviceManagerTest, ABindWhoseConnectionLeftMeanwhileLeavesNoBinding)
{
    addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    FakeTcpServer_clear();
    FakeTcpServer_setOpen(7, false);
    DeviceManager_bind(7, 112);
    // No bind result, no state-3 notice: the release tells everyone it is available.
    EXPECT_EQ(story(), (Story{"unbound 7 1", "info* 112 1"}));
    EXPECT_FALSE(DeviceManager_isBound(112));
}

TEST_F(DeviceManagerTest, ASecondDeviceWithATakenAddressIsRefusedAndItsNodeRemoved)
{
    addDevice(111, "/sys/bus/usb/devices/1-1.1");
    std::string node = std::string(dir) + "/_dev_bus_usb_001_009";
    int made = open(node.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(made, 0);
    close(made);
    int open = FakeKernel_openDescriptors();

    static uint8_t block[USB_DESCRIPTOR_BLOCK_SIZE];
    UsbDevice *second = UsbDevice_new(111, "/sys/bus/usb/devices/1-11", "M", "P", 2, block, USB_DESCRIPTOR_BLOCK_SIZE, "", 11);
    UsbfsAttachInfo info = {};
    info.fd = FakeKernel_createDevice();
    info.hubFd = -1;
    info.nodeCreated = 1;
    snprintf(info.nodePath, sizeof info.nodePath, "%s", node.c_str());
    Usbfs_attach(second, &info);
    DeviceManager_addDevice(second);

    EXPECT_EQ(FakeKernel_openDescriptors(), open) << "the refused device's descriptor is closed";
    EXPECT_NE(access(node.c_str(), F_OK), 0) << "the node made for it is removed";
    EXPECT_EQ(logCount("device at /sys/bus/usb/devices/1-11 has the same address 111 as the device at "
                       "/sys/bus/usb/devices/1-1.1"),
              1);
    char path[255] = {0};
    EXPECT_STREQ(DeviceManager_getDevPath(111, path), "/sys/bus/usb/devices/1-1.1");
    DeviceManager_removeDevice(111);
    EXPECT_FALSE(DeviceManager_exists(111));
}

TEST_F(DeviceManagerTest, StopReleasesBoundDevicesAndARestartWorks)
{
    addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    DeviceManager_bind(7, 112);
    FakeTcpServer_clear();
    DeviceManager_stop();
    EXPECT_EQ(story(), (Story{"unbound 7 1", "info* 112 0"}));
    EXPECT_EQ(logCount("Warning, stopping DeviceManager while there are bound devices"), 0);

    // A stopped manager knows no device and takes none; the record's descriptor is closed.
    int open = FakeKernel_openDescriptors();
    addDevice(113, "/sys/bus/usb/devices/1-1.3");
    EXPECT_FALSE(DeviceManager_exists(113));
    EXPECT_EQ(FakeKernel_openDescriptors(), open);
    DeviceManager_bind(7, 113);
    EXPECT_FALSE(DeviceManager_isBound(113));

    ASSERT_EQ(DeviceManager_start(), 1);
    addKeyboard(114, "/sys/bus/usb/devices/1-1.4");
    FakeTcpServer_clear();
    DeviceManager_bind(8, 114);
    EXPECT_EQ(story(), (Story{"bind 8 1", "info* 114 3"}));
}

} // namespace
