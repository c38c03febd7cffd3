// The device manager with hooks and scripts configured: none runs for a made-up address or
// for a reset sent during a kick, racing unbinds release once, and a slow onEnumeration
// hook holds up neither binds nor removals.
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

} // namespace
