// Device filters and clients' ignore requests.
#include "devices/device_test_fixture.h"

#include "devices/device_manager.h"
#include "devices/filters.h"
#include "usb/hotplug.h"
#include "usb/sysfs.h"
#include "usb/sysfs_tree.h"
#include "usb/usb_device.h"
#include "runtime/platform.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct FilterTest : DeviceHookTest {
    void TearDown() override
    {
        // Tests set the platform code to pick a built-in IgnoredDevices default; restoring
        // PLATFORM_UNKNOWN keeps later tests free of any default.
        Platform_info()->code = PLATFORM_UNKNOWN;
        DeviceHookTest::TearDown();
    }
    std::string value(const char *key)
    {
        char *text = Config_getString(key, nullptr, false);
        // An absent key reads as "<absent>", so a test can tell it apart from a key set to the
        // empty string.
        std::string copy = text ? text : "<absent>";
        free(text);
        return copy;
    }
};

// Type 9 (the USB hub class, also written 09) is kept back even when the allow list leaves it out.
// An empty or absent type is not kept back, even when the bus, the pair and the allow list would
// each keep it back.
TEST_F(FilterTest, HubsBusesAndListsDecideWhatIsShared)
{
    const char *keys[] = {"IgnoredBuses", "IgnoredDevices", "AllowedDevices"};
    struct {
        const char *buses; // nullptr: key absent
        const char *ignored;
        const char *allowed;
        int platform;
        const char *type;
        const char *product;
        const char *path;
        // 1 when DeviceManager_isIgnored keeps the device back, 0 when the device is shared.
        int result;
    } cases[] = {
        {nullptr, nullptr, nullptr, PLATFORM_UNKNOWN, "0/0/0", "1234/5678/100", "/d/usb1/1-1", 0},
        {nullptr, nullptr, "1/1", PLATFORM_UNKNOWN, "9/0/1", "1234/5678/100", "/d/usb1/1-1", 1},
        {nullptr, nullptr, nullptr, PLATFORM_UNKNOWN, "09/0/1", "1234/5678/100", "/d/usb1/1-1", 1},
        {"usb9", "1234/5678", "1/1", PLATFORM_UNKNOWN, "", "1234/5678/100", "/d/usb9/1-1", 0},
        {"usb9", "1234/5678", "1/1", PLATFORM_UNKNOWN, nullptr, "1234/5678/100", "/d/usb9/1-1", 0},
        // Bus components in any case, in the middle or at the end; not a mere suffix.
        {"usb2", nullptr, nullptr, PLATFORM_UNKNOWN, "0/0/0", "1/2/3", "/devices/pci0/USB2/2-1", 1},
        {",USB2,", nullptr, nullptr, PLATFORM_UNKNOWN, "0/0/0", "1/2/3", "/devices/pci0/usb2", 1},
        {"usb2", nullptr, nullptr, PLATFORM_UNKNOWN, "0/0/0", "1/2/3", "/devices/pci0/xusb2", 0},
        {"usb2", nullptr, nullptr, PLATFORM_UNKNOWN, "0/0/0", "1/2/3", "/devices/pci0/usb2x/2-1", 0},
        // Pairs compare as numbers.
        {nullptr, "0424/EC00", nullptr, PLATFORM_UNKNOWN, "0/0/0", "424/ec00/100", "/d/usb1/1-1", 1},
        {nullptr, " 424/ec00", nullptr, PLATFORM_UNKNOWN, "0/0/0", "424/ec01/100", "/d/usb1/1-1", 0},
        // The platform's default applies only without the key.
        {nullptr, nullptr, nullptr, PLATFORM_RASPBERRY_PI, "0/0/0", "424/ec00/100", "/d/usb1/1-1", 1},
        {nullptr, "", nullptr, PLATFORM_RASPBERRY_PI, "0/0/0", "424/ec00/100", "/d/usb1/1-1", 0},
        {nullptr, nullptr, nullptr, PLATFORM_QNAP, "0/0/0", "1005/b155/1", "/d/usb1/1-1", 1},
        {nullptr, nullptr, nullptr, PLATFORM_SYNOLOGY, "0/0/0", "f400/f400/1", "/d/usb1/1-1", 1},
        // Allow list; ignoring wins over allowing.
        {nullptr, nullptr, "1/2,3/4", PLATFORM_UNKNOWN, "0/0/0", "3/4/1", "/d/usb1/1-1", 0},
        {nullptr, nullptr, "1/2,3/4", PLATFORM_UNKNOWN, "0/0/0", "3/5/1", "/d/usb1/1-1", 1},
        {nullptr, nullptr, "", PLATFORM_UNKNOWN, "0/0/0", "3/5/1", "/d/usb1/1-1", 0},
        {nullptr, "3/4", "3/4", PLATFORM_UNKNOWN, "0/0/0", "3/4/1", "/d/usb1/1-1", 1},
        // Items without "/" are skipped; a device without a usable pair matches no item
        // and is not allowed by an allow list.
        {nullptr, "1234", nullptr, PLATFORM_UNKNOWN, "0/0/0", "1234/0/1", "/d/usb1/1-1", 0},
        {nullptr, "0/0", nullptr, PLATFORM_UNKNOWN, "0/0/0", nullptr, "/d/usb1/1-1", 0},
        {nullptr, "0/0", nullptr, PLATFORM_UNKNOWN, "0/0/0", "", "/d/usb1/1-1", 0},
        {nullptr, "0/0", nullptr, PLATFORM_UNKNOWN, "0/0/0", "1234", "/d/usb1/1-1", 0},
        {nullptr, nullptr, "0/0,1234/0", PLATFORM_UNKNOWN, "0/0/0", "1234", "/d/usb1/1-1", 1},
        {nullptr, nullptr, "0/0", PLATFORM_UNKNOWN, "0/0/0", "zz/yy", "/d/usb1/1-1", 1},
    };
    for (auto &c : cases) {
        // Reloading the file before each case drops the keys the previous case set, so a nullptr
        // field really means the key is absent.
        Config_load(path("config.ini").c_str(), false);
        const char *values[] = {c.buses, c.ignored, c.allowed};
        for (int i = 0; i < 3; i++)
            if (values[i])
                Config_setString(keys[i], values[i]);
        // Chooses which built-in IgnoredDevices default applies when the key is absent: a
        // Raspberry Pi keeps back 424/ec00 only while IgnoredDevices is unset.
        Platform_info()->code = c.platform;
        std::string what = std::string(c.type ? c.type : "(none)") + " " + (c.product ? c.product : "(none)") + " " +
                           c.path + " buses=" + (c.buses ? c.buses : "-") + " ignored=" +
                           (c.ignored ? c.ignored : "-") + " allowed=" + (c.allowed ? c.allowed : "-");
        // The message repeats the whole case, since one loop checks every row.
        EXPECT_EQ(DeviceManager_isIgnored(c.type, c.product, c.path), c.result) << what;
    }
}

// The enumeration finds a device through its /sys/bus/usb/devices link, hotplug by the path
// the kernel's message names; an IgnoredBuses value is matched against the kernel's path
// in both, so it gives one answer whichever way the device arrived.
TEST_F(FilterTest, IgnoredBusesGiveTheSameAnswerAtStartAndWhenPluggedInAgain)
{
    // Builds a sysfs tree under dir with two root hubs, usb1 and usb2, each with one device below
    // it.
    const fs::path root = dir;
    const std::string controller = "/devices/pci0000:00/0000:00:14.0";
    struct Device {
        std::string path;
        // The address each device gets in the device manager, checked with DeviceManager_exists.
        uint32_t address;
    } devices[] = {{controller + "/usb1/1-1", 11}, {controller + "/usb2/2-1", 21}};
    SysfsTree_addDevice(root, controller + "/usb1", hubUevent("189", "0", "bus/usb/001/001"));
    SysfsTree_addDevice(root, controller + "/usb2", hubUevent("189", "128", "bus/usb/002/001"));
    SysfsTree_addDevice(root, devices[0].path, deviceUevent("189", "1", "bus/usb/001/002"));
    SysfsTree_addDevice(root, devices[1].path, deviceUevent("189", "129", "bus/usb/002/002"));
    // Creates the device node files the uevents name, under dev/bus/usb in the scratch tree.
    for (const char *node : {"001/001", "001/002", "002/001", "002/002"})
        writeText(root / "dev/bus/usb" / node, "");

    // An item keeps back the devices whose path has it as a whole component (any case):
    // the kernel's path is /devices/pci0000:00/0000:00:14.0/usbN/N-1.
    struct {
        const char *buses;
        bool shared[2]; // 1-1 on usb1, 2-1 on usb2
    } cases[] = {
        {"usb1", {false, true}},
        {"USB2", {true, false}},
        {"1-1", {false, true}},
        {"usb3,2-1", {true, false}},
        {"pci0000:00", {false, false}},
        {"devices", {false, false}},
        // Components of the link's folder only (/sys/bus/usb/devices), not of a device's path.
        {"usb", {true, true}},
        {"bus", {true, true}},
        {"sys", {true, true}},
        {"", {true, true}},
        {",,", {true, true}},
    };
    // Points the platform's root at dir so enumeration and hotplug read the tree built above; the
    // root is reset after the loop so later tests use the normal one.
    Platform_setRoot(dir);
    for (auto &c : cases) {
        SCOPED_TRACE(std::string("IgnoredBuses=") + c.buses);
        // Set before enumerating, so each case's answer comes from its own list.
        Config_setString("IgnoredBuses", c.buses);
        Sysfs_enumerate();
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(devices[i].path);
            EXPECT_EQ(DeviceManager_exists(devices[i].address), c.shared[i]) << "at start";
            HotplugEvent unplug = {devices[i].path.data(), 0};
            Hotplug_handleEvent(&unplug);
            // Asserted rather than expected: had the unplug left the device in place, the
            // plugged-in-again check would pass for the wrong reason.
            ASSERT_FALSE(DeviceManager_exists(devices[i].address));
            HotplugEvent plug = {devices[i].path.data(), 1};
            Hotplug_handleEvent(&plug);
            EXPECT_EQ(DeviceManager_exists(devices[i].address), c.shared[i]) << "plugged in again";
            // Unplugging again leaves neither device present, so the next case's enumeration
            // starts from none.
            Hotplug_handleEvent(&unplug);
        }
    }
    Platform_setRoot(nullptr);
}

TEST_F(FilterTest, ItemsWithoutASlashAreSkippedWithAWarning)
{
    Config_setString("IgnoredDevices", "1234,,5/6");
    LogCapture log;
    EXPECT_EQ(DeviceManager_isIgnored("0/0/0", "5/6/1", "/d/usb1/1-1"), 1);
    EXPECT_TRUE(log.contains("LOG_WARNING Skipping \"1234\" in IgnoredDevices")) << log.text();
    // Only "1234" is warned about; the empty item between the two commas is skipped without a
    // line.
    EXPECT_EQ(log.count("Skipping"), 1u) << log.text();
}

TEST_F(FilterTest, IgnoreRequestsExtendTheListOnce)
{
    struct {
        int platform;
        const char *before; // nullptr: key absent
        uint16_t vendorId, productId;
        const char *after;
    } cases[] = {
        {PLATFORM_UNKNOWN, nullptr, 0x1234, 0x5678, "1234/5678"},
        {PLATFORM_UNKNOWN, "1/2", 0x00ab, 0x0c0d, "1/2,ab/c0d"},
        {PLATFORM_RASPBERRY_PI, nullptr, 0x1234, 0x5678, "424/ec00,1234/5678"},
        {PLATFORM_RASPBERRY_PI, "", 0x1234, 0x5678, ",1234/5678"},
        {PLATFORM_UNKNOWN, "01234/5678", 0x1234, 0x5678, "01234/5678"},
        {PLATFORM_RASPBERRY_PI, nullptr, 0x424, 0xec00, "<absent>"},
    };
    for (auto &c : cases) {
        // The same per-case reload as in the first test; here the rows with nullptr also check
        // that the request creates the key.
        Config_load(path("config.ini").c_str(), false);
        Platform_info()->code = c.platform;
        if (c.before)
            Config_setString("IgnoredDevices", c.before);
        // Connection 7 is never registered in this test, so the list change does not depend on a
        // known client.
        DeviceManager_requestIgnore(7, c.vendorId, c.productId);
        // The rows show the written form. Pairs are lowercase hex without leading zeros, so
        // 0x00ab/0x0c0d becomes ab/c0d. On a Raspberry Pi an absent key first takes the built-in
        // 424/ec00. An empty value keeps its empty item, which gives a leading comma. A pair
        // already present in any numeric spelling, including the built-in default, leaves the key
        // as it was.
        EXPECT_EQ(value("IgnoredDevices"), c.after) << (c.before ? c.before : "(absent)");
    }
}

TEST_F(FilterTest, IgnoreRequestRemovesTheFirstSharedDeviceOfTheModel)
{
    addDevice(11, "/sys/bus/usb/devices/1-1");
    addDevice(12, "/sys/bus/usb/devices/1-2");
    // Only device 11, the first added, is removed; device 12 stays shared.
    DeviceManager_requestIgnore(7, 0x1234, 0x5678);
    EXPECT_FALSE(DeviceManager_exists(11));
    EXPECT_TRUE(DeviceManager_exists(12));
    // Already listed: nothing changes, even with a device of the model still shared.
    DeviceManager_requestIgnore(7, 0x1234, 0x5678);
    EXPECT_TRUE(DeviceManager_exists(12));
    // The second request added nothing, so the list holds the pair once.
    EXPECT_EQ(value("IgnoredDevices"), "1234/5678");
}

TEST_F(FilterTest, OnDeviceIgnoreDecidesWithItsExitStatus)
{
    FakeConnections_add(7, "client", "10.0.0.7");
    addDevice(11);
    Config_setString("OnDeviceIgnore", "exit 0");
    // A zero exit status from OnDeviceIgnore refuses the request: the device stays and
    // IgnoredDevices is not created.
    DeviceManager_requestIgnore(7, 0x1234, 0x5678);
    EXPECT_TRUE(DeviceManager_exists(11));
    EXPECT_EQ(value("IgnoredDevices"), "<absent>");
    // Environment references in this key are expanded when it is read.
    setenv("TWUSBD_TEST_EXIT", "1", 1);
    // $VENDOR_ID$ is filled with 1234, so the test succeeds and the command exits with the
    // variable's value, 1. That nonzero status lets the request go ahead.
    Config_setString("OnDeviceIgnore", "test $VENDOR_ID$ = 1234 && exit ${TWUSBD_TEST_EXIT}");
    DeviceManager_requestIgnore(7, 0x1234, 0x5678);
    // Unset only after the request, because the key is read and expanded during it.
    unsetenv("TWUSBD_TEST_EXIT");
    EXPECT_FALSE(DeviceManager_exists(11));
    EXPECT_EQ(value("IgnoredDevices"), "1234/5678");
}

TEST_F(FilterTest, ConcurrentIgnoreRequestsAllPersist)
{
    std::vector<std::thread> threads;
    // Sixteen threads each ignore a distinct pair at the same time; every pair must end up in the
    // list however their updates interleave.
    for (uint16_t i = 1; i <= 16; i++)
        threads.emplace_back([i] { DeviceManager_ignoreDevice(0x1000 + i, i); });
    for (auto &t : threads)
        t.join();
    std::string list = value("IgnoredDevices");
    for (uint16_t i = 1; i <= 16; i++) {
        char pair[16];
        // Formatted the way the list writes pairs: i = 16 gives "1010/10".
        snprintf(pair, sizeof pair, "%x/%x", 0x1000 + i, i);
        // Commas around both sides make this a whole-item match, so "1001/1" is not found inside
        // "1001/10".
        EXPECT_NE(("," + list + ",").find(std::string(",") + pair + ","), std::string::npos) << pair << " " << list;
    }
}

} // namespace
