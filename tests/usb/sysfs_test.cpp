// The sysfs loader and the hotplug worker, against a temporary sysfs tree.
#include "sysfs_tree_fixture.h"

#include "client/log_capture.h"
#include "runtime/sync_list.h"
#include "usb/hotplug.h"

#include <cstring>
#include <sys/stat.h>

// The address is the decimal digits of the last path component run together: 3-10.2 gives 3102,
// and 2-1.4.3 gives 2143 without the digits of earlier components. Different names can share an
// address (1-1.1, 1-11 and 11-1 all give 111), and values past 2147483647 stay at that bound.
TEST(SysfsAddress, DigitsOfTheLastComponent)
{
    struct Case {
        const char *path;
        uint32_t address;
    } cases[] = {
        {"1-1.2", 112},
        {"usb3", 3},
        {"3-10.2", 3102},
        {"1-1.1", 111},
        {"1-11", 111},
        {"11-1", 111},
        {"/devices/pci0000:00/0000:00:14.0/usb1/2-1.4.3", 2143},
        {"/sys/bus/usb/devices/usb1", 1},
        {"noDigits", 0},
        {"", 0},
        {"99999999999", 2147483647},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Sysfs_deviceAddress(c.path), c.address) << c.path;
}

// Names are judged by their last path component: a colon there marks an interface, and ".", ".."
// and the empty name are refused.
TEST(SysfsName, DevicesPassInterfacesDoNot)
{
    struct Case {
        const char *name;
        bool device;
    } cases[] = {
        {"1-1.2", true},
        {"usb1", true},
        {"1-1:1.0", false},
        {".", false},
        {"..", false},
        {"", false},
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-1", true},
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", false},
        {"/devices/pci0000:00/0000:00:14.0/usb2", false},
        {"/devices/platform/i2c/1-0050", true},
        {"port1", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Sysfs_isUsbDeviceName(c.name), c.device) << c.name;
    EXPECT_FALSE(Sysfs_isUsbDeviceName(nullptr));
}

// Values are read from KEY=value lines up to the newline or the end of the text; a key must match
// in full, so MAJ finds nothing in a text holding MAJOR.
TEST(SysfsUevent, KeyLookup)
{
    const char *uevent = "MAJOR=189\nMINOR=5\nDEVTYPE=usb_device\nTYPE=9/0/1";
    EXPECT_EQ(text(Uevent_get(uevent, "MAJOR")), "189");
    EXPECT_EQ(text(Uevent_get(uevent, "MINOR")), "5");
    EXPECT_EQ(text(Uevent_get(uevent, "TYPE")), "9/0/1"); // last line without newline
    EXPECT_EQ(text(Uevent_get(uevent, "DEVNAME")), "(none)");
    EXPECT_EQ(text(Uevent_get(uevent, "MAJ")), "(none)"); // a prefix of a key is not the key
    std::string longValue(200, 'x');
    // A 200-character value comes back as its first 127 characters.
    EXPECT_EQ(text(Uevent_get(("A=1\nLONG=" + longValue + "\n").c_str(), "LONG")), std::string(127, 'x'));
    EXPECT_EQ(text(Uevent_get("", "MAJOR")), "(none)");
}

// The port is the number after the last dot or dash, kept in a byte, so 1-256 wraps to 0 and 1-257
// to 1.
TEST(SysfsLoad, HubPortAndSpeed)
{
    struct Port {
        const char *path;
        uint8_t port;
    } ports[] = {{"1-1.4", 4}, {"3-2", 2}, {"2-1.10", 10}, {"/sys/bus/usb/devices/1-1.0", 0},
                 {"1-256", 0}, {"1-257", 1}, {"/devices/x.y/usb1/1-3", 3}};
    for (const Port &p : ports)
        EXPECT_EQ(Sysfs_hubPort(p.path), p.port) << p.path;
    // The speed texts map to codes 0 to 3, and both 5000 and 10000 give code 3.
    struct Speed {
        const char *text;
        uint8_t code;
    } speeds[] = {{"1.5", 0}, {"12", 1}, {"480", 2}, {"5000", 3}, {"10000", 3}};
    for (const Speed &s : speeds)
        EXPECT_EQ(Sysfs_speedCode(s.text), s.code) << s.text;
}

// A path outside /sys gets "/sys/" put in front, which is why the failed open logs a double slash.
// An empty file counts as a failure and is logged with error 0.
TEST_F(SysfsTest, ReadFileBuildsTheSysPath)
{
    EXPECT_EQ(text(Sysfs_readFile("/sys/bus/usb/devices/1-1", "speed", true)), "480\n");
    EXPECT_EQ(text(Sysfs_readFile("/devices/pci0/usb1/1-1", "serial", true)), "S123\n");
    LogCapture log;
    EXPECT_EQ(text(Sysfs_readFile("/devices/pci0/usb1/1-9", "uevent", true)), "(none)");
    EXPECT_TRUE(log.contains("opening device file '/sys//devices/pci0/usb1/1-9/uevent'")) << log.text();
    writeText(deviceDir / "empty", "");
    EXPECT_EQ(text(Sysfs_readFile("/sys/bus/usb/devices/1-1", "empty", true)), "(none)");
    EXPECT_TRUE(log.contains("Error 0 loading device file")) << log.text();
}

// DEVICE is preferred to DEVNAME, and a node under proc is preferred to one under dev. When
// neither exists under the root, the value comes back as written, still relative.
TEST_F(SysfsTest, DevicePathPrefersExistingNodes)
{
    std::string dev = (root / "dev/bus/usb/001/002").string();
    EXPECT_EQ(text(Uevent_devicePath("DEVNAME=bus/usb/001/002\n")), dev);
    EXPECT_EQ(text(Uevent_devicePath("DEVICE=bus/usb/001/002\nDEVNAME=other\n")), dev);
    writeText(root / "proc/bus/usb/001/002", "");
    EXPECT_EQ(text(Uevent_devicePath("DEVNAME=bus/usb/001/002\n")), (root / "proc/bus/usb/001/002").string());
    EXPECT_EQ(text(Uevent_devicePath("DEVNAME=bus/usb/001/099\n")), "bus/usb/001/099");
    LogCapture log;
    EXPECT_EQ(text(Uevent_devicePath("MAJOR=1\n")), "(none)");
    EXPECT_TRUE(log.contains("neither DEVICE nor DEVNAME are available"));
}

// Of the tree's entries only 1-1 is loaded: its address 11 comes from its name, speed 480 gives
// code 2, and the hub port is the 1 after the dash.
TEST_F(SysfsTest, EnumerationLoadsTheDeviceAndSkipsHubsAndInterfaces)
{
    Sysfs_enumerate();
    std::vector<UsbDevice *> devices = added();
    ASSERT_EQ(devices.size(), 1u);
    UsbDevice *device = devices[0];
    EXPECT_EQ(device->address, 11u);
    EXPECT_STREQ(device->devPath, "/sys/bus/usb/devices/1-1");
    EXPECT_STREQ(device->manufacturer, "ACME Corp");
    EXPECT_STREQ(device->product, "Mouse_X");
    EXPECT_STREQ(device->serial, "S123");
    EXPECT_EQ(device->speed, 2);
    EXPECT_EQ(device->hubPort, 1);
    EXPECT_EQ(device->vendorId, 0x046d);
    EXPECT_EQ(device->productId, 0xc52b);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(device->descriptors), 18), descriptorBytes());
    EXPECT_EQ(device->descriptorLength, 18u); // the file's length, not a whole block
    // nodeCreated is 0 because the node under dev already exists, so none had to be made.
    EXPECT_EQ(device->nodeCreated, 0);
    EXPECT_EQ(std::string(device->nodePath), (root / "dev/bus/usb/001/002").string());
    EXPECT_GE(device->fd, 0);
    EXPECT_GE(device->hubFd, 0); // the parent hub usb1's node
}

// Missing product and manufacturer texts fall back to the product and vendor ids in hex; a missing
// serial becomes empty.
TEST_F(SysfsTest, DefaultsWhenTextsAreMissing)
{
    fs::remove(deviceDir / "product");
    fs::remove(deviceDir / "manufacturer");
    fs::remove(deviceDir / "serial");
    Sysfs_enumerate();
    std::vector<UsbDevice *> devices = added();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_STREQ(devices[0]->product, "0xc52b");
    EXPECT_STREQ(devices[0]->manufacturer, "0x046d");
    EXPECT_STREQ(devices[0]->serial, "");
}

TEST_F(SysfsTest, NewlineOnlyTexts)
{
    writeText(deviceDir / "product", "\n");
    writeText(deviceDir / "manufacturer", "\n");
    Sysfs_enumerate();
    std::vector<UsbDevice *> devices = added();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_STREQ(devices[0]->product, "0xc52b");
    // A newline-only manufacturer is kept as an empty string, while a newline-only product still
    // falls back to its id.
    EXPECT_STREQ(devices[0]->manufacturer, "");
}

// The hub's uevent names a node that no longer exists, so the node cannot be made (error 22) and
// no hub descriptor is opened. The device is still added, with hubFd -1.
TEST_F(SysfsTest, DeviceWithoutParentHubNodeIsStillShared)
{
    writeText(hubDir / "uevent", "DEVNAME=bus/usb/001/001\nDEVTYPE=usb_device\nTYPE=9/0/1\n");
    fs::remove(root / "dev/bus/usb/001/001");
    LogCapture log;
    Sysfs_enumerate();
    std::vector<UsbDevice *> devices = added();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->hubFd, -1);
    EXPECT_TRUE(log.contains("error 22 making parent hub node at bus/usb/001/001")) << log.text();
    EXPECT_TRUE(log.contains("opening the hub (none) file descriptor")) << log.text();
}

// descriptors and speed are each required; each is moved away for one enumeration and put back
// before the next case.
TEST_F(SysfsTest, RequiredAttributesMissing)
{
    struct Case {
        const char *remove;
        const char *message;
    } cases[] = {
        {"descriptors", "opening device descriptors"},
        {"speed", "opening device speed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.remove);
        std::string saved = (deviceDir / c.remove).string();
        fs::rename(saved, saved + ".away");
        LogCapture log;
        Sysfs_enumerate();
        EXPECT_TRUE(added().empty());
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        fs::rename(saved + ".away", saved);
    }
    // An empty descriptors file opens but is refused when it is read.
    writeText(deviceDir / "descriptors", "");
    LogCapture log;
    Sysfs_enumerate();
    EXPECT_TRUE(added().empty());
    EXPECT_TRUE(log.contains("reading device descriptors")) << log.text();
}

TEST_F(SysfsTest, NodesAreMadeInTheNodeDirectory)
{
    if (!isRoot())
        GTEST_SKIP() << "making device nodes needs root";
    // The device number of /dev/null, so nothing real is reached through the nodes.
    fs::remove(root / "dev/bus/usb/001/001");
    fs::remove(root / "dev/bus/usb/001/002");
    writeText(deviceDir / "uevent", deviceUevent("1", "3"));
    writeText(hubDir / "uevent", hubUevent("1", "3"));
    // A daemon runs with no file-creation mask: the nodes' mode must not depend on it.
    mode_t mask = umask(0);
    Sysfs_enumerate();
    umask(mask);
    std::vector<UsbDevice *> devices = added();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->nodeCreated, 1);
    EXPECT_EQ(std::string(devices[0]->nodePath), (nodes / "bus_usb_001_002").string());
    EXPECT_GE(devices[0]->hubFd, 0);
    for (const char *name : {"bus_usb_001_002", "bus_usb_001_001"}) {
        struct stat info = {};
        ASSERT_EQ(stat((nodes / name).c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISCHR(info.st_mode)) << name;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << name << ": only root may reach the device";
    }
    // The hub's node is on the created-node list and goes when the lists are destroyed.
    EXPECT_TRUE(fs::exists(nodes / "bus_usb_001_001"));
    // Only the hub's node counts here; the device's node is marked by its nodeCreated instead.
    EXPECT_EQ(SyncList_count(Sysfs_createdNodes()), 1u);
    Sysfs_destroyLists();
    EXPECT_FALSE(fs::exists(nodes / "bus_usb_001_001"));
    Sysfs_createLists();
}

// A plain file already at the node name is taken as the node, so nodeCreated stays 0.
TEST_F(SysfsTest, AnExistingNodeFileIsUsedAndNotCreated)
{
    fs::remove(root / "dev/bus/usb/001/002");
    writeText(nodes / "bus_usb_001_002", "");
    Sysfs_enumerate();
    std::vector<UsbDevice *> devices = added();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->nodeCreated, 0);
    EXPECT_EQ(std::string(devices[0]->nodePath), (nodes / "bus_usb_001_002").string());
}

// With speed missing, the device fails after its node was made, and the node must not be left
// behind.
TEST_F(SysfsTest, ANodeMadeForADeviceThatFailsToLoadIsRemoved)
{
    if (!isRoot())
        GTEST_SKIP() << "making device nodes needs root";
    fs::remove(root / "dev/bus/usb/001/002");
    writeText(deviceDir / "uevent", deviceUevent("1", "3"));
    fs::remove(deviceDir / "speed");
    Sysfs_enumerate();
    EXPECT_TRUE(added().empty());
    EXPECT_FALSE(fs::exists(nodes / "bus_usb_001_002"));
}

// A copy of 1-1's files under the name 1-0 replaces 1-1, with a matching /sys/bus/usb/devices
// link. Its port parses as 0, which is logged as an error, and nothing is added.
TEST_F(SysfsTest, PortZeroIsNotAdded)
{
    fs::path zero = hubDir / "1-0";
    fs::create_directories(zero);
    for (const char *file : {"uevent", "descriptors", "speed"})
        fs::copy_file(deviceDir / file, zero / file);
    fs::remove_all(deviceDir);
    fs::remove(root / "sys/bus/usb/devices/1-1");
    fs::remove(root / "sys/bus/usb/devices/1-1:1.0");
    fs::create_directory_symlink("../../../devices/pci0/usb1/1-0", root / "sys/bus/usb/devices/1-0");
    LogCapture log;
    Sysfs_enumerate();
    EXPECT_TRUE(added().empty());
    EXPECT_TRUE(log.contains("Error parsing device port from /sys/bus/usb/devices/1-0")) << log.text();
}

// A hotplug path is joined to /sys with a slash of its own, giving the double slash. The remove of
// the never-added 1-7 records nothing, and the remove of 1-1 records address 11.
TEST_F(SysfsTest, HotplugAddLoadsOnceAndRemoveForgets)
{
    HotplugEvent add = {const_cast<char *>("/devices/pci0/usb1/1-1"), 1};
    Hotplug_handleEvent(&add);
    std::vector<UsbDevice *> devices = added();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_STREQ(devices[0]->devPath, "/sys//devices/pci0/usb1/1-1");
    EXPECT_GE(devices[0]->hubFd, 0);
    Hotplug_handleEvent(&add); // the address is known: dropped
    EXPECT_EQ(added().size(), 1u);

    HotplugEvent unknown = {const_cast<char *>("/devices/pci0/usb1/1-7"), 0};
    Hotplug_handleEvent(&unknown);
    HotplugEvent remove = {const_cast<char *>("/devices/pci0/usb1/1-1"), 0};
    Hotplug_handleEvent(&remove);
    std::lock_guard<std::mutex> lock(FakeDevices_get().mutex);
    EXPECT_EQ(FakeDevices_get().removed, std::vector<uint32_t>{11});
}

// Without the device's files the add fails at opening its uevent, and nothing is added.
TEST_F(SysfsTest, HotplugAddOfAVanishedDeviceIsDropped)
{
    LogCapture log;
    HotplugEvent add = {const_cast<char *>("/devices/pci0/usb1/1-5"), 1};
    Hotplug_handleEvent(&add);
    EXPECT_TRUE(added().empty());
    EXPECT_TRUE(log.contains("opening device file '/sys//devices/pci0/usb1/1-5/uevent'")) << log.text();
}

// The device is ignored, so it is never added. Over the enumeration and the two adds, it is passed
// back to the kernel exactly once, recorded with the event's path and not a /sys path.
TEST_F(SysfsTest, IgnoredDevicesGoBackToTheKernelOnlyOnHotplugWithoutAutoAttach)
{
    FakeDevices_get().ignoredProduct = "46d/c52b/1201";
    writeText(root / "config.ini", "UseAVAHI=0\n");
    ASSERT_EQ(Config_load((root / "config.ini").c_str(), false), 1);
    Config_setString("AutoAttachToKernel", "0");
    Sysfs_enumerate();
    HotplugEvent add = {const_cast<char *>("/devices/pci0/usb1/1-1"), 1};
    Hotplug_handleEvent(&add);
    Config_setString("AutoAttachToKernel", "1");
    Hotplug_handleEvent(&add);
    EXPECT_TRUE(added().empty());
    std::lock_guard<std::mutex> lock(FakeDevices_get().mutex);
    ASSERT_EQ(FakeDevices_get().passed.size(), 1u);
    EXPECT_EQ(FakeDevices_get().passed[0].address, 11u);
    EXPECT_EQ(FakeDevices_get().passed[0].vendorId, 0x046d);
    EXPECT_EQ(FakeDevices_get().passed[0].productId, 0xc52b);
    EXPECT_EQ(FakeDevices_get().passed[0].devPath, "/devices/pci0/usb1/1-1");
}

// usb1 has no parent hub and gets none, with a log line; once usb1's uevent is a plain device's,
// 1-1's parent is no hub either.
TEST_F(SysfsTest, ParentDirectoryAndHubNode)
{
    EXPECT_EQ(text(Sysfs_findParentDir("/sys/bus/usb/devices/1-1")), "/sys/bus/usb/devices/usb1");
    EXPECT_EQ(text(Sysfs_findParentDir("nopath")), "(none)");
    EXPECT_EQ(text(Sysfs_parentHubNode("/devices/pci0/usb1/1-1")), (root / "dev/bus/usb/001/001").string());
    LogCapture log;
    EXPECT_EQ(text(Sysfs_parentHubNode("/sys/bus/usb/devices/usb1")), "(none)");
    EXPECT_TRUE(log.contains("Failed to determine path to parent hub for device /sys/bus/usb/devices/usb1"));
    // A parent that is not a hub.
    writeText(hubDir / "uevent", deviceUevent());
    EXPECT_EQ(text(Sysfs_parentHubNode("/sys/bus/usb/devices/1-1")), "(none)");
    EXPECT_TRUE(log.contains("Error, parent of /sys/bus/usb/devices/1-1 is not a hub")) << log.text();
}

// With no node directory set, the directory of the running executable, read through
// /proc/self/exe, is used.
TEST_F(SysfsTest, NodeDirectoryFallsBackToTheExecutablesDirectory)
{
    Startup_options()->nodeDir = nullptr;
    std::string dir = text(Sysfs_nodeDirectory());
    EXPECT_EQ(dir, fs::read_symlink("/proc/self/exe").parent_path().string());
}

// Sysfs_start enumerates at once, then a worker loads queued hotplug events until Sysfs_stop. As
// root, the hub node is removed and its uevent given new numbers, so the start has to make it;
// otherwise the existing node is used and nothing is created.
TEST_F(SysfsTest, StartEnumeratesWorkerHandlesEventsStopReturns)
{
    Sysfs_destroyLists(); // the module makes its own
    if (isRoot()) {
        fs::remove(root / "dev/bus/usb/001/001");
        writeText(hubDir / "uevent", hubUevent("1", "3"));
    }
    ASSERT_EQ(Sysfs_start(), 0);
    EXPECT_EQ(added().size(), 1u);
    EXPECT_EQ(fs::exists(nodes / "bus_usb_001_001"), isRoot());

    // A second device plugged in: the worker loads it from the queue.
    fs::path second = hubDir / "1-2";
    // writeText makes the 1-2 directory along with these files; the descriptors are then
    // overwritten with 1-1's.
    for (const char *file : {"descriptors", "speed"})
        writeText(second / file, "");
    fs::copy_file(deviceDir / "descriptors", second / "descriptors", fs::copy_options::overwrite_existing);
    writeText(second / "speed", "12\n");
    writeText(second / "uevent", "MAJOR=189\nMINOR=3\nDEVNAME=bus/usb/001/003\nDEVTYPE=usb_device\n"
                                  "PRODUCT=46d/c52b/1201\nTYPE=0/0/0\n");
    writeText(root / "dev/bus/usb/001/003", "");
    fs::create_directory_symlink("../../../devices/pci0/usb1/1-2", root / "sys/bus/usb/devices/1-2");
    // The event is allocated with calloc and strdup because it is handed to the worker's queue
    // rather than handled on this thread.
    HotplugEvent *event = static_cast<HotplugEvent *>(calloc(1, sizeof(HotplugEvent)));
    event->devPath = strdup("/devices/pci0/usb1/1-2");
    event->isAdd = 1;
    Hotplug_queueEvent(event);
    // Polls every 10 ms for up to 1000 rounds, about ten seconds, until the worker has added the
    // second device.
    for (int i = 0; i < 1000 && added().size() < 2; i++)
        usleep(10000);
    ASSERT_EQ(added().size(), 2u);
    // Address 12 comes from the name 1-2, and speed 12 gives code 1.
    EXPECT_EQ(added()[1]->address, 12u);
    EXPECT_EQ(added()[1]->speed, 1);

    Sysfs_stop();
    // The parent hub's node made during the enumeration is gone with the stop.
    EXPECT_FALSE(fs::exists(nodes / "bus_usb_001_001"));
    Sysfs_stop(); // a second stop does nothing
    // The lists are made again after the stop, as in the other tests that destroy them.
    Sysfs_createLists();
}
