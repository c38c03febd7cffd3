// Claiming the ports of hubs, the listed ones (ClaimPort) or all (ClaimPorts), at the
// start-up enumeration and on hotplug, against a temporary sysfs tree.
#include "sysfs_tree_fixture.h"

#include "client/log_capture.h"
#include "runtime/sync_list.h"
#include "usb/hotplug.h"
#include "usb/hub_ports.h"

namespace {

// Adds to the sysfs fixture a way to load ClaimPort and ClaimPorts settings, and the node paths of
// the two hubs the tests claim on.
class HubPortsTest : public SysfsTest {
protected:
    // The settings are written to config.ini inside the temporary root and loaded from there; a
    // failing ASSERT returns only from this helper, not from the test.
    void configure(const std::string &settings)
    {
        writeText(root / "config.ini", settings);
        ASSERT_EQ(Config_load((root / "config.ini").c_str(), false), 1);
    }
    // An empty configuration is loaded before the base teardown, so the claim settings of one test
    // are not left in force for the next.
    void TearDown() override
    {
        configure("");
        SysfsTest::TearDown();
    }
    // Replaces 1-1's uevent with a hub's, so enumeration treats it as a second hub below usb1
    // instead of as a device to share.
    void makeDeviceAHub() { writeText(deviceDir / "uevent", hubOf11()); }
    std::string usb1Node() { return (root / "dev/bus/usb/001/001").string(); }
    std::string hub11Node() { return (root / "dev/bus/usb/001/002").string(); }
    // The port claims held on a node: those made through its descriptors still open.
    static std::vector<std::string> claimsOn(const std::string &node)
    {
        std::vector<std::string> claims;
        // Descriptors that have been closed, such as one whose device was unplugged, are skipped
        // along with every claim made through them.
        for (int fd : FakeKernel_descriptorsOn(node))
            if (FakeKernel_isOpen(fd))
                for (const std::string &call : FakeKernel_callsStartingWith(fd, "claimport"))
                claims.push_back(call);
        return claims;
    }
    static std::string hubOf11()
    {
        // The node name 001/002 is the one 1-1 already has, so hub11Node reaches this hub.
        return "MAJOR=189\nMINOR=1\nDEVNAME=bus/usb/001/002\nDEVTYPE=usb_device\nPRODUCT=409/55aa/101\nTYPE=9/0/0\n";
    }
};

}

// Each ClaimPort entry is a hub name's digits followed by one port character: 12 is usb1's 1 with
// port 2, and 113 is 1-1's 11 with port 3.
TEST_F(HubPortsTest, ListedPortsOfEachHubAreClaimed)
{
    configure("ClaimPort=12,113\n");
    makeDeviceAHub();
    LogCapture log;
    Sysfs_enumerate();
    // Both usb1 and 1-1 are hubs now, so nothing is shared.
    EXPECT_TRUE(added().empty());
    EXPECT_TRUE(log.contains("Claiming port 2 on hub /sys/bus/usb/devices/usb1")) << log.text();
    EXPECT_TRUE(log.contains("Claiming port 3 on hub /sys/bus/usb/devices/1-1")) << log.text();
    EXPECT_EQ(log.count("Claiming port"), 2u) << log.text();
    // The lower-case phrase appears in a claim error, as in "Warning, error 22 claiming port 0".
    EXPECT_FALSE(log.contains("claiming port")) << log.text();
    EXPECT_EQ(claimsOn(usb1Node()), std::vector<std::string>{"claimport 2"});
    EXPECT_EQ(claimsOn(hub11Node()), std::vector<std::string>{"claimport 3"});
    EXPECT_EQ(SyncList_count(Sysfs_claimedHubs()), 2u);
    // Destroying the lists releases each claimed hub once; the lists are made again afterwards, as
    // every test here that destroys them does.
    Sysfs_destroyLists();
    EXPECT_EQ(log.count("Releasing all claimed ports on hub /sys/bus/usb/devices/usb1"), 1u) << log.text();
    EXPECT_EQ(log.count("Releasing all claimed ports on hub /sys/bus/usb/devices/1-1"), 1u) << log.text();
    Sysfs_createLists();
}

TEST_F(HubPortsTest, AHubClaimedAtStartAndSeenAgainByHotplugIsClaimedOnceAndReleasedOnce)
{
    configure("ClaimPort=113\n");
    makeDeviceAHub();
    LogCapture log;
    Sysfs_enumerate(); // names the hub /sys/bus/usb/devices/1-1
    ASSERT_EQ(FakeKernel_descriptorsOn(hub11Node()).size(), 1u);
    // The enumeration's claim goes through this one descriptor, which the unplug below makes
    // stale.
    int first = FakeKernel_descriptorsOn(hub11Node())[0];

    // Its add, queued during the enumeration, names it /devices/pci0/usb1/1-1: the live
    // claim is kept, no second descriptor is opened.
    HotplugEvent add = {const_cast<char *>("/devices/pci0/usb1/1-1"), 1};
    Hotplug_handleEvent(&add);
    EXPECT_EQ(FakeKernel_descriptorsOn(hub11Node()).size(), 1u);
    EXPECT_EQ(SyncList_count(Sysfs_claimedHubs()), 1u);
    EXPECT_EQ(log.count("Claiming port 3 on hub"), 1u) << log.text();

    // Unplugged and plugged in again: the old descriptor reaches nothing, so a fresh one
    // takes the claim and the old entry is let go.
    FakeKernel_unplug(first);
    Hotplug_handleEvent(&add);
    std::vector<int> opened = FakeKernel_descriptorsOn(hub11Node());
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_FALSE(FakeKernel_isOpen(first));
    // The order of the two descriptors in the list is not relied on: the new one is whichever is
    // not first.
    int second = opened[0] == first ? opened[1] : opened[0];
    EXPECT_TRUE(FakeKernel_isOpen(second));
    EXPECT_EQ(FakeKernel_callsStartingWith(second, "claimport"), std::vector<std::string>{"claimport 3"});
    EXPECT_EQ(SyncList_count(Sysfs_claimedHubs()), 1u);

    Sysfs_destroyLists();
    // Destroying the lists closes the descriptor that holds the live claim.
    EXPECT_FALSE(FakeKernel_isOpen(second));
    EXPECT_EQ(log.count("Releasing all claimed ports on hub"), 2u) << log.text(); // the stale entry, then the live one
    Sysfs_createLists();
}

// An entry matches a hub when its length is the hub's digit count plus one and it starts with
// those digits. usb1 (digit 1) takes two-character entries, so 12 and 1a match but 1 and 110 do
// not; 1-1 (digits 11) takes three, so 110 matches and 1110 does not. A leading space breaks the
// match, and empty entries between commas are passed over.
TEST_F(HubPortsTest, ListedEntriesMatchByLengthAndLeadingDigits)
{
    struct Case {
        const char *value;
        const char *hub;
        bool listed;
    } cases[] = {
        {"12", "/sys/bus/usb/devices/usb1", true},   {"1", "/sys/bus/usb/devices/usb1", false},
        {"1a", "/sys/bus/usb/devices/usb1", true},   {" 12", "/sys/bus/usb/devices/usb1", false},
        {"110", "/sys/bus/usb/devices/usb1", false}, {"110", "/sys/bus/usb/devices/1-1", true},
        {",,113,", "/sys/bus/usb/devices/1-1", true}, {"1110", "/sys/bus/usb/devices/1-1", false},
    };
    for (const Case &c : cases) {
        // Each case replaces the whole configuration, so only its own entry is listed.
        configure(std::string("ClaimPort=") + c.value + "\n");
        EXPECT_EQ(HubPorts_isListed(c.hub), c.listed) << c.value << " " << c.hub;
    }
    configure("");
    EXPECT_FALSE(HubPorts_isListed("/sys/bus/usb/devices/usb1"));
}

TEST_F(HubPortsTest, PortZeroIsTriedAndRefused)
{
    // The entry 1a matches usb1, and its port character a is read as port 0, which the claim then
    // refuses with error 22.
    configure("ClaimPort=1a\n");
    LogCapture log;
    Sysfs_enumerate();
    EXPECT_TRUE(log.contains("Claiming port 0 on hub /sys/bus/usb/devices/usb1")) << log.text();
    EXPECT_TRUE(log.contains("Warning, error 22 claiming port 0, Invalid argument")) << log.text();
    EXPECT_EQ(added().size(), 1u); // 1-1 is no hub and still shared
}

TEST_F(HubPortsTest, ClaimPortsClaimsEveryPortFromMaxchild)
{
    // With ClaimPorts set, ClaimPort is not consulted and every port from 1 up to usb1's maxchild
    // is claimed: a maxchild of 2 gives ports 1 and 2.
    configure("ClaimPorts=1\nClaimPort=13\n");
    writeText(hubDir / "maxchild", "2\n");
    LogCapture log;
    Sysfs_enumerate();
    // The whole-hub message names the hub by its node path, where ClaimPort messages name its
    // sysfs path.
    EXPECT_TRUE(log.contains("Claiming 2 ports on hub " + usb1Node())) << log.text();
    EXPECT_EQ(claimsOn(usb1Node()), (std::vector<std::string>{"claimport 1", "claimport 2"}));
    EXPECT_FALSE(log.contains("Claiming port 3")) << log.text(); // ClaimPort is not read
    EXPECT_EQ(SyncList_count(Sysfs_claimedHubs()), 1u);

    struct Case {
        const char *maxchild;
        const char *message;
    } cases[] = {{"0\n", "Claiming 0 ports on hub"}, {"x\n", "Error 22 parsing num ports for hub"},
                 {nullptr, "Error 2 determining ports for hub /sys/bus/usb/devices/usb1"}};
    for (const Case &c : cases) {
        // Fresh lists for each case drop the hub remembered by the previous enumeration, so the
        // count checked below is this case's own.
        Sysfs_destroyLists();
        Sysfs_createLists();
        if (c.maxchild)
            writeText(hubDir / "maxchild", c.maxchild);
        else
            fs::remove(hubDir / "maxchild");
        LogCapture again;
        Sysfs_enumerate();
        EXPECT_TRUE(again.contains(c.message)) << again.text();
        // A maxchild of 0, one that does not parse (error 22) or a missing file (error 2) leaves
        // the hub without claims.
        EXPECT_EQ(claimsOn(usb1Node()), std::vector<std::string>{});
        EXPECT_EQ(SyncList_count(Sysfs_claimedHubs()), 1u); // remembered all the same
    }
}

// A hub that appears under a hub whose ports are all claimed is logged as unsupported, with the
// parent named by its node. It is neither claimed, shared nor passed on.
TEST_F(HubPortsTest, HubPluggedInWhileClaimingAllIsOnlyReported)
{
    configure("ClaimPorts=1\n");
    makeDeviceAHub();
    LogCapture log;
    HotplugEvent add = {const_cast<char *>("/devices/pci0/usb1/1-1"), 1};
    Hotplug_handleEvent(&add);
    EXPECT_TRUE(log.contains("Hub /devices/pci0/usb1/1-1 just plugged into claimed port for " +
                             (root / "dev/bus/usb/001/001").string() + ", this is not supported!"))
        << log.text();
    EXPECT_EQ(SyncList_count(Sysfs_claimedHubs()), 0u);
    EXPECT_TRUE(added().empty());
    // The fake device table's lists are read while holding its mutex.
    std::lock_guard<std::mutex> lock(FakeDevices_get().mutex);
    EXPECT_TRUE(FakeDevices_get().passed.empty());
}

TEST_F(HubPortsTest, ListedHubPluggedInIsClaimed)
{
    // 114 is 1-1's digits 11 with port 4; as the hub arrives by hotplug, the log names it by the
    // event's path rather than a /sys/bus/usb/devices path.
    configure("ClaimPort=114\n");
    makeDeviceAHub();
    LogCapture log;
    HotplugEvent add = {const_cast<char *>("/devices/pci0/usb1/1-1"), 1};
    Hotplug_handleEvent(&add);
    EXPECT_TRUE(log.contains("Claiming port 4 on hub /devices/pci0/usb1/1-1")) << log.text();
    EXPECT_EQ(claimsOn(hub11Node()), std::vector<std::string>{"claimport 4"});
    EXPECT_EQ(SyncList_count(Sysfs_claimedHubs()), 1u);
}
