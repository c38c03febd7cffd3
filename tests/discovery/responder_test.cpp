// The responder thread with Avahi's core in a network namespace of its own that has only
// loopback: registration, restarts after new addresses, refused registrations and stop.
#include "discovery/discovery.h"
#include "discovery/discovery_internal.h"
#include "client/log_capture.h"
#include "discovery/fake_listener_port.h"
#include "runtime/config_fixture.h"
#include "runtime/server_settings.h"

#include <avahi-core/log.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sched.h>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const char *const kRegistered = "Callback: Tarnwick USB Sharing._twusb._tcp.local. Name Registered";

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ResponderTest : ConfigFixture {
    static void SetUpTestSuite()
    {
        // Threads made from here on share the namespace; nothing reaches a real network.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root: " << strerror(errno);
        ASSERT_EQ(system("ip link set lo up"), 0);
    }
    void SetUp() override
    {
        ConfigFixture::SetUp();
        Server_getSettings()->serverIdentifier = strdup("0f3c8e1a-5b2d-4c6e-9a7f-1d2e3f4a5b6c");
        Server_getSettings()->sslCert = nullptr;
        FakeListener_setPort(7575);
    }
    void TearDown() override
    {
        Discovery_stop();
        free(Server_getSettings()->serverIdentifier);
        Server_getSettings()->serverIdentifier = nullptr;
        ConfigFixture::TearDown();
    }
    size_t count(const std::string &needle) const { return LogCapture_count(log(), needle); }
    bool waitForCount(const std::string &needle, size_t n, double seconds) const
    {
        Clock::time_point start = Clock::now();
        while (count(needle) < n && secondsSince(start) < seconds)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return count(needle) >= n;
    }
    // The responder has ended and waits to start again (a hang guard of a minute).
    bool waitUntilRestartWaiting() const
    {
        Clock::time_point start = Clock::now();
        while (!Discovery_flags()->restartWaiting && secondsSince(start) < 60)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Discovery_flags()->restartWaiting;
    }
    double timedStop()
    {
        Clock::time_point start = Clock::now();
        Discovery_stop();
        return secondsSince(start);
    }
};

TEST_F(ResponderTest, RegistersTheServiceAndStops)
{
    load("");
    Discovery_start();
    ASSERT_TRUE(waitForCount(kRegistered, 1, 20)) << log();
    EXPECT_TRUE(Discovery_flags()->started);
    // The event loop looks at the stop once a second; one that missed it would hang.
    EXPECT_LT(timedStop(), 60.0);
    EXPECT_EQ(log().find("LOG_ERR"), std::string::npos) << log();
}

// The warning avahi-core gives when another mDNS stack answers on the host is one the
// administrator must see, among the warnings, not only at debug level.
TEST_F(ResponderTest, TheLibrarysWarningsAreLoggedAsWarnings)
{
    load("");
    Discovery_start();
    ASSERT_TRUE(waitForCount(kRegistered, 1, 20)) << log();
    avahi_log_warn("*** WARNING: Detected another IPv4 mDNS stack running on this host. ***");
    avahi_log_error("a library error");
    EXPECT_EQ(count("LOG_WARNING *** WARNING: Detected another IPv4 mDNS stack running on this host. ***\n"), 1u)
        << log();
    EXPECT_EQ(count("LOG_ERR     a library error\n"), 1u) << log();
}

TEST_F(ResponderTest, ANameLongerThanALabelIsAnnouncedCutTo63Bytes)
{
    std::string name(70, 'n');
    load(("DNSFriendlyName=" + name + "\n").c_str());
    Discovery_start();
    EXPECT_TRUE(waitForCount("Callback: " + name.substr(0, 63) + "._twusb._tcp.local. Name Registered", 1, 20))
        << log();
}

// The same name as the service file would carry: no ASCII control, no broken UTF-8.
TEST_F(ResponderTest, ANameWithControlsOrBrokenUtf8IsAnnouncedCleaned)
{
    // Controls reach the name through the environment alone: config.ini holding one is
    // refused at start.
    setenv("TWUSBD_TEST_NAME", "\x01" "B \x1b[1m\tA\xc3", 1);
    load("DNSFriendlyName=Lab${TWUSBD_TEST_NAME}\n");
    Discovery_start();
    unsetenv("TWUSBD_TEST_NAME");
    EXPECT_TRUE(waitForCount("Callback: LabB [1mA\xEF\xBF\xBD._twusb._tcp.local. Name Registered", 1, 20)) << log();
}

TEST_F(ResponderTest, NewAddressesRestartTheResponderOnceAndOtherNoticesDoNot)
{
    load("");
    Discovery_start();
    ASSERT_TRUE(waitForCount(kRegistered, 1, 20)) << log();

    // Two addresses in quick succession: one restart, about five seconds later.
    Clock::time_point added = Clock::now();
    ASSERT_EQ(system("ip addr add 10.231.9.1/32 dev lo && ip addr add 10.231.9.2/32 dev lo"), 0);
    ASSERT_TRUE(waitForCount(kRegistered, 2, 30)) << log();
    EXPECT_GE(secondsSince(added), 4.0) << "the responder waits before it starts again";
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_EQ(count(kRegistered), 2u) << log();

    // Removed addresses and IPv6 addresses are no reason to start again.
    ASSERT_EQ(system("ip addr del 10.231.9.1/32 dev lo && ip -6 addr add fd00:231::9/128 dev lo"), 0);
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_EQ(count(kRegistered), 2u) << log();
    ASSERT_EQ(system("ip addr del 10.231.9.2/32 dev lo && ip -6 addr del fd00:231::9/128 dev lo"), 0);
}

TEST_F(ResponderTest, AStopDuringTheRestartWaitEndsWithoutANewStart)
{
    load("");
    Discovery_start();
    ASSERT_TRUE(waitForCount(kRegistered, 1, 20)) << log();
    ASSERT_EQ(system("ip addr add 10.231.9.3/32 dev lo"), 0);
    ASSERT_TRUE(waitUntilRestartWaiting()) << log();
    // Looked at once a second; the whole wait would be five.
    EXPECT_LT(timedStop(), 4.0);
    EXPECT_EQ(count(kRegistered), 1u) << log();
    ASSERT_EQ(system("ip addr del 10.231.9.3/32 dev lo"), 0);
}

TEST_F(ResponderTest, ARefusedRegistrationIsLoggedAndTriedAgain)
{
    load("MDNSServiceName=not a service type\n");
    Discovery_start();
    const std::string refused = "There was an error registering the dnssd service";
    EXPECT_TRUE(waitForCount(refused, 2, 20)) << log();
    ASSERT_TRUE(waitUntilRestartWaiting()) << log();
    EXPECT_LT(timedStop(), 4.0);
    EXPECT_EQ(count("Name Registered"), 0u);
}

} // namespace
