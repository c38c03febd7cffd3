// Device arrival, the device-list notices, binding, unbinding, kicks, removals and the
// manager's stop, over the fake kernel and a recording connection server.
#include "server/thread_start_fake.h"
#include "fakes/fake_tcp_server.h"
#include "usb/usb_test_support.h"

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

uint32_t u32(const FakeMessage &message, size_t offset)
{
    return Message_getU32(message.bytes.data(), offset);
}

uint8_t typeOf(const FakeMessage &message)
{
    return message.bytes[0];
}

// DEVICE_INFO: device address at 165, state at 169, holder uuid at 170, IPv4 at 186,
// client id at 259, client info at 467.
struct Notice {
    uint32_t address;
    uint8_t state;
    uint8_t uuid0;
    uint32_t peer;
    std::string clientId;
    std::string clientInfo;
};

Notice noticeOf(const FakeMessage &message)
{
    const uint8_t *b = message.bytes.data();
    uint32_t peer;
    memcpy(&peer, b + 186, 4);
    return {u32(message, 165), b[169], b[170], peer, reinterpret_cast<const char *>(b + 259),
            reinterpret_cast<const char *>(b + 467)};
}

// The messages as short texts, in order: "bind 7 1" (result to 7), "info* 112 3" (a
// broadcast notice), "unbound 7 2" (reason to 7), "text 7".
std::vector<std::string> story()
{
    std::vector<std::string> lines;
    for (const auto &m : FakeTcpServer_records()) {
        std::string to = m.broadcast ? "*" : " " + std::to_string(m.connId);
        switch (typeOf(m)) {
        case MSG_BIND_RESULT:
            lines.push_back("bind" + to + " " + std::to_string(static_cast<int32_t>(u32(m, 33))));
            break;
        case MSG_DEVICE_INFO:
            lines.push_back("info" + to + " " + std::to_string(u32(m, 165)) + " " + std::to_string(m.bytes[169]));
            break;
        case MSG_DEVICE_UNBOUND:
            lines.push_back("unbound" + to + " " + std::to_string(u32(m, 33)));
            break;
        case MSG_TEXT:
            lines.push_back("text" + to);
            break;
        default:
            lines.push_back("type " + std::to_string(typeOf(m)));
        }
    }
    return lines;
}

using Story = std::vector<std::string>;

struct DeviceManagerTest : BackendTest {
    // A shared device with one interface that the kernel's usbhid driver holds.
    int addKeyboard(uint32_t address, const char *devPath)
    {
        int fd = addDevice(address, devPath);
        FakeKernel_setInterfaces(fd, 1, {"usbhid"});
        return fd;
    }
};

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

// With a configuration store for hooks and scripts.
struct ConfiguredTest : DeviceManagerTest {
    void SetUp() override
    {
        DeviceManagerTest::SetUp();
        ASSERT_EQ(Config_load((std::string(dir) + "/config.ini").c_str(), false), 1);
    }
    void TearDown() override
    {
        DeviceManagerTest::TearDown();
        Config_shutdown();
    }
    bool exists(const char *name) { return access((std::string(dir) + "/" + name).c_str(), F_OK) == 0; }
};

// A made-up address runs neither hook nor script: they would see empty texts, and a hook
// written as "echo 1 > $DEVPATH$/power/..." would write below "/".
TEST_F(ConfiguredTest, ABindOfAnAddressNoDeviceHasRunsNoHookAndNoScript)
{
    std::string d = dir;
    Config_setString("onBind", ("touch " + d + "/hook").c_str());
    Config_setString("ClientAuthorization", ("touch " + d + "/script; exit 1").c_str());
    DeviceManager_bind(7, 99);
    EXPECT_EQ(story(), (Story{"text 7", "bind 7 -1"}));
    EXPECT_FALSE(exists("hook"));
    EXPECT_FALSE(exists("script"));
    EXPECT_EQ(logCount("Error binding device 99 [0000:0000] to connection 7, BIND_ERROR"), 1);
    // A device that is there runs both.
    addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    DeviceManager_bind(7, 112);
    EXPECT_TRUE(exists("hook"));
    EXPECT_TRUE(exists("script"));
}

// A kick shuts the holder out before it waits for the holder's requests already on their
// way into usbfs. A reset the holder sends meanwhile then fails without running, and its
// onReset hook never runs: such a hook may be power_cycle_port, which the server performs
// as itself, past usbfs's own check of the holder.
TEST_F(ConfiguredTest, AHoldersResetSentWhileAKickWaitsForItsSubmissionNeitherRunsNorRunsItsHook)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    DeviceManager_bind(7, 112);
    // Set after the bind, whose own reset would run it.
    Config_setString("onReset", ("touch " + std::string(dir) + "/reset-hook").c_str());
    size_t resets = FakeKernel_callsStartingWith(fd, "reset").size();
    std::future<void> kick;
    FakeKernel_beforeNext(fd, "submit", [&] {
        // The holder's control request is inside usbfs: the kick's change of holder waits
        // for it to return.
        kick = std::async(std::launch::async, [] { DeviceManager_requestUnbind(8, 112); });
        for (int i = 0; i < 500 && DeviceManager_getHolder(112) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        DeviceManager_reset(112, Completions::opCb, ctx(2), 7);
        // The device's worker is idle: the reset is failed, or performed, at once.
        completions.waitFor(1, 5000);
    });
    static uint8_t in[64];
    Usbfs_submitControl(112, 0, 0, 0x80, 6, 0x100, 0, 18, nullptr, in, ctx(1), 7, Completions::transferCb);
    ASSERT_TRUE(kick.valid());
    kick.wait();
    ASSERT_TRUE(completions.waitFor(2));
    EXPECT_EQ(completions.of(2).status, -19);
    EXPECT_FALSE(exists("reset-hook"));
    EXPECT_EQ(FakeKernel_callsStartingWith(fd, "reset").size(), resets);
}

// The thread that removes a connection and the one that removes its bound device unbind it
// at the same time; the per-address guard lets one of them release it, once. A slow
// onUnbind hook keeps the first inside its unbind while the second arrives.
TEST_F(ConfiguredTest, AConnectionsRemovalAndItsDevicesRemovalTogetherReleaseItOnce)
{
    Config_setString("onUnbind", "sleep 0.1");
    for (int round = 0; round < 5; round++) {
        int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
        DeviceManager_bind(7, 112);
        FakeKernel_forgetHistory(fd);
        FakeTcpServer_clear();
        int unbound = logCount("UNBOUND from connection 7");
        auto leaving = std::async(std::launch::async, [] { DeviceManager_unbindConnection(7); });
        auto unplugged = std::async(std::launch::async, [] { DeviceManager_removeDevice(112); });
        leaving.wait();
        unplugged.wait();
        EXPECT_EQ(FakeKernel_callsStartingWith(fd, "release 0").size(), 1u) << "round " << round;
        Story lines = story();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "unbound 7 1"), 1) << ::testing::PrintToString(lines);
        EXPECT_EQ(logCount("UNBOUND from connection 7") - unbound, 1);
        EXPECT_FALSE(DeviceManager_exists(112));
    }
}

// An onEnumeration hook that waits (here: until the test lets it go, at most 5 s).
struct EnumerationHookTest : ConfiguredTest {
    void SetUp() override
    {
        ConfiguredTest::SetUp();
        std::string d = dir;
        Config_setString("onEnumeration", ("touch " + d + "/started; i=0; while [ ! -e " + d +
                                           "/go ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; touch " + d +
                                           "/ended")
                                              .c_str());
    }
    void waitUntilStarted()
    {
        for (int i = 0; i < 1000 && !exists("started"); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(exists("started"));
    }
    void letGo() { close(open((std::string(dir) + "/go").c_str(), O_CREAT | O_WRONLY, 0600)); }
};

TEST_F(EnumerationHookTest, ABindDuringTheHookDoesNotWaitForIt)
{
    auto arrival = std::async(std::launch::async, [this] { addKeyboard(112, "/sys/bus/usb/devices/1-1.2"); });
    waitUntilStarted();
    DeviceManager_bind(7, 112);
    EXPECT_FALSE(exists("ended")) << "the bind waited for the hook";
    letGo();
    arrival.wait();
    // The arrival's notice comes after the hook and shows the device as it is then.
    EXPECT_EQ(story(), (Story{"bind 7 1", "info* 112 3", "info* 112 3"}));
}

TEST_F(EnumerationHookTest, ADeviceRemovedDuringTheHookIsNeverAnnouncedAsAvailable)
{
    auto arrival = std::async(std::launch::async, [this] { addKeyboard(112, "/sys/bus/usb/devices/1-1.2"); });
    waitUntilStarted();
    DeviceManager_removeDevice(112);
    EXPECT_FALSE(exists("ended")) << "the removal waited for the hook";
    letGo();
    arrival.wait();
    EXPECT_EQ(story(), (Story{"info* 112 0"}));
    EXPECT_FALSE(DeviceManager_exists(112));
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

// The bind/unbind processing thread with the connection side of the races.
struct BindQueueTest : DeviceManagerTest {
    void SetUp() override
    {
        DeviceManagerTest::SetUp();
        ASSERT_TRUE(BindRequests_start());
    }
    void TearDown() override
    {
        BindRequests_stop();
        DeviceManagerTest::TearDown();
    }
    // Holds the processing thread inside the next reset of the device behind fd, so that
    // requests queue up behind it; the reset goes on once release() is called.
    struct HeldReset {
        std::promise<void> reached;
        std::promise<void> go;
        std::shared_future<void> gone = go.get_future().share();
        explicit HeldReset(int fd)
        {
            FakeKernel_beforeNext(fd, "reset", [this] {
                reached.set_value();
                gone.wait();
            });
        }
        void waitUntilReached() { reached.get_future().wait(); }
        void release() { go.set_value(); }
    };
    static void queue(uint16_t connId, uint32_t address, bool bind)
    {
        Message *request = Message_alloc(bind ? MSG_BIND_DEVICE : MSG_UNBIND_DEVICE, 0);
        Message_putU32(Message_bytes(request), MESSAGE_ADDRESS_OFFSET, address);
        (bind ? Protocol_onBindDevice : Protocol_onUnbindDevice)(connId, request, Message_type(request));
        Message_free(request);
    }
    static void waitForMessages(size_t count)
    {
        for (int i = 0; i < 500 && FakeTcpServer_records().size() < count; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

TEST_F(BindQueueTest, TwoBindsOfOneDeviceGiveOneBindResult)
{
    addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    addKeyboard(113, "/sys/bus/usb/devices/1-1.3");
    FakeTcpServer_clear();
    queue(7, 112, true);
    queue(8, 112, true);
    queue(7, 112, true);
    queue(9, 113, true);
    waitForMessages(4);
    Protocol_dropBindRequests();
    EXPECT_EQ(story(), (Story{"bind 7 1", "info* 112 3", "bind 9 1", "info* 113 3"}));
}

// The bind results handed to connections, kept small: the flood below causes many of them.
struct BindAnswer {
    uint16_t connId;
    uint32_t address;
    int32_t code;
};
std::mutex answersLock;
std::condition_variable answered;
std::vector<BindAnswer> answers;

void keepBindAnswers(uint16_t connId, Message *message)
{
    if (Message_type(message) == MSG_BIND_RESULT) {
        std::lock_guard<std::mutex> lock(answersLock);
        answers.push_back({connId, Message_address(message),
                           static_cast<int32_t>(Message_getU32(Message_bytes(message), 33))});
        answered.notify_all();
    }
    Message_free(message);
}

// The flood's binds carried out while the well-behaved client's bind waits: each flooder
// has at most 8 requests queued ahead of it and the connections take turns, so at most
// about a hundred requests go first. A queue served in arrival order puts the thousands
// the flooders queued first ahead of it. The wait is judged by this count, not by time:
// the machine may be loaded.
constexpr size_t kFloodBindsAheadOfAFairBind = 200;

// Eight connections send binds and unbinds of one device as fast as they can. Another
// client's bind of another device is carried out after few of theirs all the same: the
// flood's requests beyond a few per connection are refused at once instead of queued, and
// the connections take turns.
TEST_F(BindQueueTest, AFloodOfBindsFromEightConnectionsHoldsUpNoOtherClientsBind)
{
    addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    addKeyboard(113, "/sys/bus/usb/devices/1-1.3");
    FakeTcpServer_setSink(keepBindAnswers);
    answers.clear();
    std::atomic<bool> stop{false};
    std::atomic<int> underWay{0};
    std::vector<std::thread> flooders;
    for (uint16_t connId = 1; connId <= 8; connId++)
        flooders.emplace_back([&stop, &underWay, connId] {
            for (int i = 0; i < 200000 && !stop; i++) {
                queue(connId, 112, i % 2 == 0);
                if (i == 1000)
                    underWay++;
            }
        });
    for (int i = 0; i < 3000 && underWay < 8; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    queue(20, 113, true);
    // Counted from here on: what was carried out between the queueing and this look would
    // make the count larger for reasons of the machine's load only.
    size_t queued;
    bool bound;
    {
        std::unique_lock<std::mutex> lock(answersLock);
        queued = answers.size();
        bound = answered.wait_for(lock, std::chrono::seconds(60), [] {
            return std::any_of(answers.begin(), answers.end(), [](const BindAnswer &a) { return a.connId == 20; });
        });
    }
    stop = true;
    for (auto &flooder : flooders)
        flooder.join();
    Protocol_dropBindRequests();
    FakeTcpServer_setSink(nullptr);

    ASSERT_TRUE(bound) << "no answer to the bind";
    EXPECT_TRUE(DeviceManager_isBound(113));
    std::lock_guard<std::mutex> lock(answersLock);
    auto itsAnswer = std::find_if(answers.begin(), answers.end(), [](const BindAnswer &a) { return a.connId == 20; });
    size_t floodBindsAhead = 0;
    for (size_t i = queued; i < static_cast<size_t>(itsAnswer - answers.begin()); i++)
        floodBindsAhead += answers[i].address == 112 && answers[i].code == BIND_OK;
    EXPECT_LE(floodBindsAhead, kFloodBindsAheadOfAFairBind);
    size_t refused = 0;
    for (const BindAnswer &a : answers) {
        if (a.connId == 20)
            EXPECT_EQ(a.code, BIND_OK);
        else
            refused += a.code == BIND_ERROR && a.address == 112;
    }
    EXPECT_GT(refused, 0u) << "requests beyond the connection's share are answered with a bind error";
}

// While the thread performs another connection's bind, a connection queues eight binds
// and unbinds: all eight are carried out in order later; a ninth is answered at once with
// a bind error and never carried out.
TEST_F(BindQueueTest, AConnectionsRequestsBeyondEightQueuedAreRefusedAtOnce)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    addKeyboard(113, "/sys/bus/usb/devices/1-1.3");
    addKeyboard(114, "/sys/bus/usb/devices/1-1.4");
    FakeTcpServer_clear();
    HeldReset held(fd);
    queue(7, 112, true);
    held.waitUntilReached();
    for (int i = 0; i < 8; i++)
        queue(9, 113, i % 2 == 0);
    queue(9, 114, true);
    EXPECT_EQ(story(), (Story{"bind 9 -1"}));
    held.release();
    waitForMessages(19);
    Protocol_dropBindRequests();
    Story expected = {"bind 9 -1", "bind 7 1", "info* 112 3"};
    for (int i = 0; i < 4; i++)
        expected.insert(expected.end(), {"bind 9 1", "info* 113 3", "unbound 9 1", "info* 113 1"});
    EXPECT_EQ(story(), expected);
    EXPECT_FALSE(DeviceManager_isBound(114));
    EXPECT_EQ(logCount("Warning, connection 9 has 8 bind and unbind requests queued, its request for device 114 is "
                       "refused"),
              1);
}

// Connections take turns: 8's bind of 115 goes before 7's later requests. The requests
// of one device keep their order: 7 asked for 113 first, so 7 gets it, although 8's turn
// came first.
TEST_F(BindQueueTest, ConnectionsTakeTurnsAndEachDevicesRequestsKeepTheirOrder)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    for (uint32_t address : {113u, 114u, 115u})
        addKeyboard(address, ("/sys/bus/usb/devices/1-1." + std::to_string(address - 110)).c_str());
    FakeTcpServer_clear();
    HeldReset held(fd);
    queue(6, 112, true);
    held.waitUntilReached();
    queue(7, 114, true);
    queue(7, 114, false);
    queue(7, 113, true);
    queue(8, 115, true);
    queue(8, 113, true);
    held.release();
    waitForMessages(10);
    Protocol_dropBindRequests();
    EXPECT_EQ(story(), (Story{"bind 6 1", "info* 112 3", "bind 7 1", "info* 114 3", "bind 8 1", "info* 115 3",
                              "unbound 7 1", "info* 114 1", "bind 7 1", "info* 113 3"}));
}

// The connection leaves while its bind waits for the device's reset, with another of its
// requests queued: the removal waits for the bind, drops the queued request and releases
// the fresh binding.
TEST_F(BindQueueTest, AConnectionsRemovalWaitsForItsBindAndDropsItsQueuedRequests)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    addKeyboard(113, "/sys/bus/usb/devices/1-1.3");
    FakeTcpServer_clear();
    std::promise<void> resetReached;
    std::promise<void> removalDone;
    std::shared_future<void> removalFinished = removalDone.get_future().share();
    std::atomic<bool> removalReturnedEarly{false};
    FakeKernel_beforeNext(fd, "reset", [&] {
        resetReached.set_value();
        // The removal must not finish while the bind is under way.
        if (removalFinished.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready)
            removalReturnedEarly = true;
    });
    queue(7, 112, true);
    queue(7, 113, true);
    resetReached.get_future().wait();
    FakeTcpServer_setOpen(7, false);
    DeviceManager_unbindConnection(7);
    removalDone.set_value();
    EXPECT_FALSE(removalReturnedEarly);
    Protocol_dropBindRequests();
    EXPECT_FALSE(DeviceManager_isBound(112));
    EXPECT_FALSE(DeviceManager_isBound(113)) << "the queued bind was dropped";
    for (const auto &line : story())
        EXPECT_NE(line.rfind("bind", 0), 0u) << line;
}

// The peer closes the connection with an unbind and a bind queued behind another client's
// bind: the unbind is carried out all the same (the device does not stay with a connection
// nobody uses until its removal), the bind is not (nothing reaches the device). Connection
// 8's later bind of the same device shows that 7's was decided before it.
TEST_F(BindQueueTest, AClosedConnectionsQueuedUnbindsAreCarriedOutAndItsBindsAreNot)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    addKeyboard(113, "/sys/bus/usb/devices/1-1.3");
    int untouched = addKeyboard(114, "/sys/bus/usb/devices/1-1.4");
    FakeTcpServer_clear();
    queue(7, 113, true);
    waitForMessages(2);
    ASSERT_TRUE(DeviceManager_isBound(113));
    FakeTcpServer_clear();
    HeldReset held(fd);
    queue(6, 112, true);
    held.waitUntilReached();
    std::vector<std::string> callsBefore = FakeKernel_calls(untouched);
    queue(7, 113, false);
    queue(7, 114, true);
    queue(8, 114, true);
    FakeTcpServer_setOpen(7, false);
    held.release();
    waitForMessages(6);
    Protocol_dropBindRequests();
    EXPECT_EQ(story(), (Story{"bind 6 1", "info* 112 3", "unbound 7 1", "info* 113 1", "bind 8 1", "info* 114 3"}));
    EXPECT_FALSE(DeviceManager_isBound(113)) << "the unbind was carried out";
    // Only connection 8's bind reached the device.
    FakeTcpServer_clear();
    queue(8, 114, false);
    waitForMessages(2);
    Protocol_dropBindRequests();
    std::vector<std::string> calls = FakeKernel_calls(untouched);
    ASSERT_GE(calls.size(), callsBefore.size());
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callsBefore.size()));
    std::vector<std::string> byEight = calls;
    // What one bind and unbind of a fresh connection do to the device, for comparison.
    int other = addKeyboard(115, "/sys/bus/usb/devices/1-1.5");
    std::vector<std::string> otherBefore = FakeKernel_calls(other);
    FakeTcpServer_clear();
    queue(9, 115, true);
    queue(9, 115, false);
    waitForMessages(4);
    Protocol_dropBindRequests();
    std::vector<std::string> once = FakeKernel_calls(other);
    once.erase(once.begin(), once.begin() + static_cast<std::ptrdiff_t>(otherBefore.size()));
    EXPECT_EQ(byEight, once) << "the device saw one bind and one unbind";
}

// A client may ask for addresses no device has as often as it likes: each bind is
// answered, the first is logged, and the count comes when the connection ends.
TEST_F(BindQueueTest, BindsOfAnAddressNoDeviceHasAreAnsweredEachAndLoggedOncePerConnection)
{
    ClientWarnings_connectionEnded(7);
    FakeTcpServer_clear();
    constexpr int kBinds = 50;
    for (int i = 0; i < kBinds; i++) {
        queue(7, 99, true);
        waitForMessages(2 * static_cast<size_t>(i + 1));
    }
    Protocol_dropBindRequests();
    Story expected;
    for (int i = 0; i < kBinds; i++)
        expected.insert(expected.end(), {"text 7", "bind 7 -1"});
    EXPECT_EQ(story(), expected);
    EXPECT_EQ(logCount("Error binding device 99 "), 1);
    EXPECT_EQ(logCount("Warning, further binds of devices that do not exist from connection 7 are not logged"), 1);
    ClientWarnings_connectionEnded(7);
    EXPECT_EQ(logCount("Warning, connection 7 sent 50 binds of devices that do not exist in all, 49 of them not "
                       "logged"),
              1);
}

TEST_F(BindQueueTest, StopDropsQueuedRequestsAndWaitsForTheOneInProgress)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    addKeyboard(113, "/sys/bus/usb/devices/1-1.3");
    FakeTcpServer_clear();
    std::promise<void> resetReached;
    FakeKernel_beforeNext(fd, "reset", [&] {
        resetReached.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    queue(7, 112, true);
    queue(8, 113, true);
    resetReached.get_future().wait();
    DeviceManager_stop();
    started = false;
    // The bind in progress ended before the devices went; the queued one never ran.
    EXPECT_EQ(story(), (Story{"bind 7 1", "info* 112 3", "unbound 7 1", "info* 112 0", "info* 113 0"}));
}

} // namespace
