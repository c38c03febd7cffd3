// The lifecycle's start and stop order, its undo paths, its settings and the exit codes
// that start-up gives for its failures, with recording stand-ins for the components.
#include "daemon/lifecycle_fakes.h"
#include "runtime/config_fixture.h"

#include "daemon/server.h"
#include "daemon/startup.h"
#include "runtime/platform.h"
#include "runtime/server_settings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

using Calls = std::vector<std::string>;

// Normal start order with discovery on: autoprobe first, hotplug enumeration last.
const Calls kStartCalls = {"Autoprobe_disableUnlessAutoAttach", "DeviceManager_start", "TCPServer_connect",
                           "Discovery_start", "Sysfs_start"};
// Stop ends hotplug and discovery first, prepares the device manager before the TCP side
// disconnects, and restores autoprobe last.
const Calls kStopCalls = {"Sysfs_stop",           "Discovery_stop",     "DeviceManager_prepareStop",
                          "TCPServer_disconnect", "DeviceManager_stop", "Autoprobe_restoreUnlessAutoAttach"};

struct ServerTest : ConfigFixture {
    std::string root;
    // The fixture tree lives under the configuration fixture's directory; the record is reset
    // last, so nothing the setup does is counted.
    void SetUp() override
    {
        ConfigFixture::SetUp();
        root = std::string(dir) + "/root";
        // A platform tree with a machine id and a usbfs node that needs no root.
        ASSERT_EQ(system(("mkdir -p " + root + "/etc " + root + "/dev/bus/usb/001").c_str()), 0);
        writeFile(root + "/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
        writeFile(root + "/dev/bus/usb/001/001", "");
        ASSERT_EQ(chmod((root + "/dev/bus/usb/001/001").c_str(), 0666), 0);
        Platform_setRoot(root.c_str());
        LifecycleFakes_reset();
    }
    void TearDown() override
    {
        // Cleanup runs in TearDown, so settings are freed even when an ASSERT ended the test
        // early.
        Server_cleanup();
        Platform_setRoot(nullptr);
        ConfigFixture::TearDown();
    }
    // Returns the calls from index from onward; from must not exceed the list's size. After init
    // (1 call) and start (5), callsSince(1) gives the five start calls.
    Calls callsSince(size_t from)
    {
        Calls all = LifecycleFakes_calls();
        return Calls(all.begin() + static_cast<long>(from), all.end());
    }
};

TEST_F(ServerTest, StartsAndStopsTheComponentsInOrder)
{
    load("");
    ASSERT_TRUE(Server_init());
    EXPECT_EQ(Server_getSettings()->state, SERVER_INITIALISED);
    EXPECT_EQ(LifecycleFakes_calls(), Calls{"TCPServer_init"});
    ASSERT_TRUE(Server_start());
    EXPECT_EQ(Server_getSettings()->state, SERVER_RUNNING);
    EXPECT_EQ(callsSince(1), kStartCalls);
    Server_stop();
    EXPECT_EQ(Server_getSettings()->state, SERVER_STOPPED);
    // The stop calls begin after the init call and the five start calls, at index 6.
    EXPECT_EQ(callsSince(1 + kStartCalls.size()), kStopCalls);
    // A stopped server starts again.
    size_t before = LifecycleFakes_calls().size();
    ASSERT_TRUE(Server_start());
    EXPECT_EQ(callsSince(before), kStartCalls);
    Server_stop();
    before = LifecycleFakes_calls().size();
    Server_cleanup();
    EXPECT_EQ(callsSince(before), Calls{"TCPServer_cleanup"});
    EXPECT_EQ(Server_getSettings()->serverIdentifier, nullptr);
}

// After a run that ended without its stop, the service file it left goes before anything
// else starts, whether or not this run announces itself.
TEST_F(ServerTest, AStartAfterAnUnstoppedRunRemovesTheServiceFileItLeft)
{
    load("UseAVAHI=0\n");
    ASSERT_TRUE(Server_init());
    // The reset after init leaves only the start's calls in the list.
    LifecycleFakes_reset();
    LifecycleFakes_leftByAnUnstoppedRun(true);
    ASSERT_TRUE(Server_start());
    // The removal comes right after autoprobe, before the device manager, even though UseAVAHI=0
    // means there is no Discovery_start.
    Calls expected = {"Autoprobe_disableUnlessAutoAttach", "Discovery_removeLeftServiceFile", "DeviceManager_start",
                      "TCPServer_connect", "Sysfs_start"};
    EXPECT_EQ(LifecycleFakes_calls(), expected);
    Server_stop();
}

TEST_F(ServerTest, EachFailingStartStepUndoesExactlyWhatCameBefore)
{
    // Each case names the failing step and the full list expected: the steps before it, the
    // failing one, then the undo of earlier steps. In the TCPServer_connect case autoprobe is
    // restored before the device manager stops, the opposite of kStopCalls.
    struct {
        const char *failing;
        Calls calls;
        const char *message;
    } cases[] = {
        {"Autoprobe_disableUnlessAutoAttach", {"Autoprobe_disableUnlessAutoAttach"}, nullptr},
        {"DeviceManager_start",
         {"Autoprobe_disableUnlessAutoAttach", "DeviceManager_start", "Autoprobe_restoreUnlessAutoAttach"},
         "Error starting device manager"},
        {"TCPServer_connect",
         {"Autoprobe_disableUnlessAutoAttach", "DeviceManager_start", "TCPServer_connect",
          "Autoprobe_restoreUnlessAutoAttach", "DeviceManager_stop"},
         "Error starting server"},
    };
    load("");
    for (const auto &c : cases) {
        // Reset before init so each case starts clean, then again after it so only the start's
        // calls are compared.
        LifecycleFakes_reset();
        ASSERT_TRUE(Server_init());
        LifecycleFakes_reset();
        LifecycleFakes_fail(c.failing);
        // Only log text added by this start is searched.
        size_t logBefore = log().size();
        EXPECT_FALSE(Server_start()) << c.failing;
        EXPECT_EQ(Server_getSettings()->state, SERVER_FAILED) << c.failing;
        EXPECT_EQ(LifecycleFakes_calls(), c.calls) << c.failing;
        std::string added = log().substr(logBefore);
        if (c.message)
            EXPECT_NE(added.find(std::string(Log_levelTag(3)) + " " + c.message), std::string::npos) << added;
        else
            EXPECT_EQ(added.find(Log_levelTag(3)), std::string::npos) << added;
        // A failed server neither starts nor stops.
        LifecycleFakes_reset();
        // SERVER_FAILED makes both start and stop return without calling anything; the cleanup
        // then lets the next case initialise again.
        EXPECT_FALSE(Server_start());
        Server_stop();
        EXPECT_EQ(LifecycleFakes_calls(), Calls{});
        Server_cleanup();
    }
}

TEST_F(ServerTest, FailingHotplugStartStillRuns)
{
    load("");
    // A hotplug start failure does not fail the start; the state is still SERVER_RUNNING.
    LifecycleFakes_fail("Sysfs_start");
    ASSERT_TRUE(Server_init());
    EXPECT_TRUE(Server_start());
    EXPECT_EQ(Server_getSettings()->state, SERVER_RUNNING);
}

TEST_F(ServerTest, DiscoveryFollowsUseAvahi)
{
    load("UseAVAHI=0\n");
    ASSERT_TRUE(Server_init());
    ASSERT_TRUE(Server_start());
    Server_stop();
    // With UseAVAHI=0, neither start nor stop makes any Discovery_ call. The reset left the
    // unstopped-run answer false, so the left service file is not removed either.
    for (const auto &call : LifecycleFakes_calls())
        EXPECT_EQ(call.find("Discovery_"), std::string::npos) << call;
    EXPECT_FALSE(Server_getSettings()->discoveryStarted);
}

TEST_F(ServerTest, StartAndStopOutsideTheirStatesDoNothing)
{
    load("");
    // Forcing SERVER_INITIALISING makes start return false and stop do nothing, with no calls.
    Server_getSettings()->state = SERVER_INITIALISING;
    EXPECT_FALSE(Server_start());
    Server_stop();
    EXPECT_EQ(LifecycleFakes_calls(), Calls{});
    ASSERT_TRUE(Server_init());
    Server_stop(); // initialised, not running
    ASSERT_TRUE(Server_start());
    LifecycleFakes_reset();
    // A second start on a running server reports success without calling anything.
    EXPECT_TRUE(Server_start()); // running: true, nothing done
    EXPECT_EQ(LifecycleFakes_calls(), Calls{});
    EXPECT_EQ(Server_getSettings()->state, SERVER_RUNNING);
}

TEST_F(ServerTest, FailingInitialisation)
{
    load("");
    LifecycleFakes_fail("TCPServer_init");
    // A failed initialisation leaves SERVER_FAILED, and a later start is refused without any call.
    EXPECT_FALSE(Server_init());
    EXPECT_EQ(Server_getSettings()->state, SERVER_FAILED);
    LifecycleFakes_reset();
    EXPECT_FALSE(Server_start());
    EXPECT_EQ(LifecycleFakes_calls(), Calls{});
}

TEST_F(ServerTest, TlsSettingsAreReadOnlyWithACertificate)
{
    // The SSL keys count only when SSLCert is present. An empty SSLCert still counts, giving ""
    // and its log line, and ${TWUSBD_TEST_DIR} is expanded from the environment.
    struct {
        const char *file;
        const char *cert, *caFile;
        bool clientCerts, crl;
        const char *logged;
    } cases[] = {
        {"SSLUseClientCerts=1\nSSLCAFile=/ca\nSSLUseCRL=1\n", nullptr, nullptr, false, false, nullptr},
        {"SSLCert=\n", "", nullptr, false, false, "Using SSL Server certificate at \n"},
        {"SSLCert=${TWUSBD_TEST_DIR}/c.pem\nSSLUseClientCerts=1\nSSLCAFile=/ca\nSSLUseCRL=1\n", "/etc/t/c.pem", "/ca",
         true, true, "Also using SSL Client certificates"},
    };
    // Set before the first load, since the expansion happens while the file is read.
    setenv("TWUSBD_TEST_DIR", "/etc/t", 1);
    for (const auto &c : cases) {
        // Shut the store down so each case's load reads only its own file.
        Config_shutdown();
        load(c.file);
        size_t logBefore = log().size();
        ASSERT_TRUE(Server_init());
        ServerSettings *s = Server_getSettings();
        EXPECT_EQ(s->sslCert ? std::string(s->sslCert) : "<none>", c.cert ? c.cert : "<none>") << c.file;
        EXPECT_EQ(s->sslCaFile ? std::string(s->sslCaFile) : "<none>", c.caFile ? c.caFile : "<none>") << c.file;
        EXPECT_EQ(s->sslUseClientCerts, c.clientCerts) << c.file;
        EXPECT_EQ(s->sslUseCrl, c.crl) << c.file;
        std::string added = log().substr(logBefore);
        if (c.logged)
            EXPECT_NE(added.find(c.logged), std::string::npos) << added;
        else
            EXPECT_EQ(added.find("SSL"), std::string::npos) << added;
        Server_cleanup();
    }
    unsetenv("TWUSBD_TEST_DIR");
}

TEST_F(ServerTest, RemoteAdminPasswordIsReadOnlyWhenEnabledAndNeverLogged)
{
    // The password is read only with RemoteAdmin=1. The second case gives the value expected when
    // none is configured.
    struct {
        const char *file;
        bool remoteAdmin;
        const char *password;
    } cases[] = {
        {"RemoteAdminPassword=hunter2\n", false, nullptr},
        {"RemoteAdmin=1\n", true, "kelvinor"},
        {"RemoteAdmin=1\nRemoteAdminPassword=hunter2\nHideClientInfo=1\n", true, "hunter2"},
    };
    for (const auto &c : cases) {
        Config_shutdown();
        load(c.file);
        ASSERT_TRUE(Server_init());
        ServerSettings *s = Server_getSettings();
        EXPECT_EQ(s->remoteAdmin, c.remoteAdmin);
        EXPECT_EQ(s->remoteAdminPassword ? std::string(s->remoteAdminPassword) : "<none>",
                  c.password ? c.password : "<none>");
        Server_cleanup();
    }
    // Checked after the last case's cleanup, so the hideClientInfo flag set by that case is still
    // there.
    EXPECT_TRUE(Server_getSettings()->hideClientInfo);
    // Neither the configured password nor the value expected when none is configured may appear
    // anywhere in the log.
    EXPECT_EQ(log().find("hunter2"), std::string::npos);
    EXPECT_EQ(log().find("kelvinor"), std::string::npos);
}

TEST_F(ServerTest, CleanupWaitsForRegisteredDetachedThreads)
{
    load("");
    ASSERT_TRUE(Server_init());
    std::atomic<bool> finished{false};
    // The thread is registered before it is spawned, so cleanup counts it even if the thread has
    // not run yet.
    Server_detachedThreadBegin();
    std::thread([&finished] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Still allowed to read the settings: cleanup has not freed them yet.
        EXPECT_NE(Server_getSettings()->serverIdentifier, nullptr);
        finished = true;
        Server_detachedThreadEnd();
    }).detach();
    // Cleanup blocks for the thread's 300 ms, so finished is already true.
    Server_cleanup();
    EXPECT_TRUE(finished);
    // No registered thread is left, so a zero wait succeeds.
    EXPECT_TRUE(Server_waitDetachedThreads(0));
}

TEST_F(ServerTest, StartupExitCodesForLifecycleFailures)
{
    load("");
    // Start failure: status 5, after cleaning up.
    LifecycleFakes_fail("TCPServer_connect");
    // Status 5 comes only after cleanup, so TCPServer_cleanup is the last call.
    EXPECT_EQ(Startup_run(), 5);
    EXPECT_EQ(LifecycleFakes_calls().back(), "TCPServer_cleanup");
    // Initialisation failure without any identifier: status 9. The configuration lies in a
    // directory that does not exist, so no identity file can be created beside it.
    Config_shutdown();
    // loaded is cleared while the store is shut down and set again once the reload has succeeded.
    loaded = false;
    ASSERT_EQ(unlink((root + "/etc/machine-id").c_str()), 0);
    // The load succeeds even though its directory is missing.
    ASSERT_EQ(Config_load((std::string(dir) + "/missing/config.ini").c_str(), false), 1);
    loaded = true;
    LifecycleFakes_reset();
    // With no machine id and no identity file, initialisation fails before TCPServer_init, so
    // nothing is recorded and the status is 9.
    EXPECT_EQ(Startup_run(), 9);
    EXPECT_EQ(Server_getSettings()->state, SERVER_FAILED);
    EXPECT_EQ(LifecycleFakes_calls(), Calls{});
    EXPECT_NE(log().find("Error, cannot obtain a server identifier"), std::string::npos) << log();
}

// A stop signal while the first enumeration waits on a hook that does not end: the hook
// gets the stop's grace, the start ends and the stop follows with status 0.
TEST_F(ServerTest, AStopSignalDuringTheStartEndsItAfterTheCommandsGrace)
{
    load("");
    constexpr int kHookSeconds = 60;
    // A 60 s sleep as the first enumeration's hook keeps Sysfs_start blocked.
    LifecycleFakes_enumerationHook("sleep " + std::to_string(kHookSeconds));
    std::atomic<bool> signalled{false};
    std::thread stopper([&signalled] {
        // The stop signals are blocked in this thread itself.
        Startup_blockStopSignals();
        // Polls for up to 3000 × 10 ms = 30 s until Sysfs_start has been recorded.
        for (int i = 0; i < 3000; i++) {
            Calls calls = LifecycleFakes_calls();
            if (std::find(calls.begin(), calls.end(), "Sysfs_start") != calls.end())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The hook's shell has started by now or starts right after; either way it runs
        // when the stop begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(getpid(), SIGTERM);
        signalled = true;
    });
    auto begun = std::chrono::steady_clock::now();
    int status = Startup_run();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    stopper.join();
    EXPECT_TRUE(signalled);
    // The stop during the start ends the run with status 0, not a failure code.
    EXPECT_EQ(status, 0);
    // The grace is 3 s and 2 s to SIGKILL; the start waited for the hook to end before.
    EXPECT_LT(seconds, kHookSeconds / 2);
    // Tls_checkFiles sits between initialisation and start on the Startup_run path, and the run
    // ends with cleanup.
    Calls expected = {"TCPServer_init", "Tls_checkFiles"};
    expected.insert(expected.end(), kStartCalls.begin(), kStartCalls.end());
    expected.insert(expected.end(), kStopCalls.begin(), kStopCalls.end());
    expected.push_back("TCPServer_cleanup");
    EXPECT_EQ(LifecycleFakes_calls(), expected);
    EXPECT_NE(log().find("Stopping during the start"), std::string::npos) << log();
}

} // namespace
