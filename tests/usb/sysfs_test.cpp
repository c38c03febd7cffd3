// The sysfs loader and the hotplug parser and worker, against a temporary sysfs tree.
#include "fake_sysfs_devices.h"
#include "fake_usbfs_kernel.h"

#include "client/log_capture.h"
#include "usb/usb_device.h"
#include "runtime/config.h"
#include "runtime/platform.h"
#include "runtime/startup.h"
#include "runtime/sync_list.h"
#include "usb/hotplug.h"
#include "usb/hub_ports.h"
#include "usb/sysfs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// A literal with its embedded NULs, without its terminating one.
template <size_t N> std::string raw(const char (&text)[N])
{
    return std::string(text, N - 1);
}

namespace {

std::string text(char *value)
{
    std::string result = value ? value : "(none)";
    free(value);
    return result;
}

void writeText(const fs::path &path, const std::string &content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string deviceUevent(const std::string &major = "189", const std::string &minor = "1")
{
    return "MAJOR=" + major + "\nMINOR=" + minor +
           "\nDEVNAME=bus/usb/001/002\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=46d/c52b/1201\nTYPE=0/0/0\n"
           "BUSNUM=001\nDEVNUM=002\n";
}

std::string hubUevent(const std::string &major = "189", const std::string &minor = "0")
{
    return "MAJOR=" + major + "\nMINOR=" + minor +
           "\nDEVNAME=bus/usb/001/001\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=1d6b/2/600\nTYPE=9/0/1\n";
}

std::string descriptorBytes()
{
    const unsigned char device[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x6d, 0x04, 0x2b, 0xc5, 0x01, 0x12, 1, 2, 3, 1};
    return std::string(reinterpret_cast<const char *>(device), sizeof device);
}

// A sysfs tree with the root hub usb1, the device 1-1 below it and 1-1's interface, and
// /dev nodes for both (regular files; the fake kernel opens them as usbfs nodes).
class SysfsTest : public ::testing::Test {
protected:
    fs::path root;
    fs::path nodes;
    fs::path hubDir;
    fs::path deviceDir;

    void SetUp() override
    {
        char pattern[] = "/tmp/twusbd-sysfs-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        root = pattern;
        nodes = root / "nodes";
        fs::create_directories(nodes);
        hubDir = root / "sys/devices/pci0/usb1";
        deviceDir = hubDir / "1-1";
        writeText(hubDir / "uevent", hubUevent());
        writeText(hubDir / "speed", "480\n");
        writeText(hubDir / "descriptors", descriptorBytes());
        writeText(deviceDir / "uevent", deviceUevent());
        writeText(deviceDir / "descriptors", descriptorBytes());
        writeText(deviceDir / "speed", "480\n");
        writeText(deviceDir / "serial", "S123\n");
        writeText(deviceDir / "product", "Mouse_X\n");
        writeText(deviceDir / "manufacturer", "ACME_Corp\n");
        writeText(deviceDir / "1-1:1.0/uevent", "DEVTYPE=usb_interface\nPRODUCT=46d/c52b/1201\n");
        fs::create_directories(root / "sys/bus/usb/devices");
        fs::create_directory_symlink("../../../devices/pci0/usb1", root / "sys/bus/usb/devices/usb1");
        fs::create_directory_symlink("../../../devices/pci0/usb1/1-1", root / "sys/bus/usb/devices/1-1");
        fs::create_directory_symlink("../../../devices/pci0/usb1/1-1/1-1:1.0",
                                     root / "sys/bus/usb/devices/1-1:1.0");
        writeText(root / "dev/bus/usb/001/001", "");
        writeText(root / "dev/bus/usb/001/002", "");
        Platform_setRoot(root.c_str());
        Startup_options()->nodeDir = nodeDir.assign(nodes.string()).c_str();
        FakeKernel_reset();
        FakeDevices_reset();
        Sysfs_createLists();
    }

    void TearDown() override
    {
        Sysfs_destroyLists();
        FakeDevices_reset();
        // Every node the loader opened is closed by whoever took it over, and only once.
        EXPECT_EQ(FakeKernel_openDescriptors(), 0);
        EXPECT_EQ(FakeKernel_useAfterClose(), 0);
        Startup_options()->nodeDir = nullptr;
        Platform_setRoot("");
        Config_remove("AutoAttachToKernel");
        fs::remove_all(root);
    }

    std::vector<UsbDevice *> added()
    {
        std::lock_guard<std::mutex> lock(FakeDevices_get().mutex);
        return FakeDevices_get().added;
    }

    static bool isRoot() { return geteuid() == 0; }

private:
    std::string nodeDir;
};

} // namespace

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

TEST(SysfsUevent, KeyLookup)
{
    const char *uevent = "MAJOR=189\nMINOR=5\nDEVTYPE=usb_device\nTYPE=9/0/1";
    EXPECT_EQ(text(Uevent_get(uevent, "MAJOR")), "189");
    EXPECT_EQ(text(Uevent_get(uevent, "MINOR")), "5");
    EXPECT_EQ(text(Uevent_get(uevent, "TYPE")), "9/0/1"); // last line without newline
    EXPECT_EQ(text(Uevent_get(uevent, "DEVNAME")), "(none)");
    EXPECT_EQ(text(Uevent_get(uevent, "MAJ")), "(none)"); // a prefix of a key is not the key
    std::string longValue(200, 'x');
    EXPECT_EQ(text(Uevent_get(("A=1\nLONG=" + longValue + "\n").c_str(), "LONG")), std::string(127, 'x'));
    EXPECT_EQ(text(Uevent_get("", "MAJOR")), "(none)");
}

TEST(SysfsLoad, HubPortAndSpeed)
{
    struct Port {
        const char *path;
        uint8_t port;
    } ports[] = {{"1-1.4", 4}, {"3-2", 2}, {"2-1.10", 10}, {"/sys/bus/usb/devices/1-1.0", 0},
                 {"1-256", 0}, {"1-257", 1}, {"/devices/x.y/usb1/1-3", 3}};
    for (const Port &p : ports)
        EXPECT_EQ(Sysfs_hubPort(p.path), p.port) << p.path;
    struct Speed {
        const char *text;
        uint8_t code;
    } speeds[] = {{"1.5", 0}, {"12", 1}, {"480", 2}, {"5000", 3}, {"10000", 3}};
    for (const Speed &s : speeds)
        EXPECT_EQ(Sysfs_speedCode(s.text), s.code) << s.text;
}

TEST(HotplugParse, KernelMessages)
{
    struct Case {
        std::string message;
        bool event;
        bool isAdd;
        const char *devPath;
    } cases[] = {
        {raw("add@/devices/pci0000:00/0000:00:14.0/usb1/1-1\0ACTION=add\0"), true, true,
         "/devices/pci0000:00/0000:00:14.0/usb1/1-1"},
        {raw("remove@/devices/pci0000:00/0000:00:14.0/usb1/1-1\0ACTION=remove"), true, false,
         "/devices/pci0000:00/0000:00:14.0/usb1/1-1"},
        {raw("add@/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0\0"), false, false, nullptr},
        {raw("add@/devices/pci0000:00/0000:00:14.0/usb1\0"), false, false, nullptr},
        {raw("change@/devices/pci0000:00/0000:00:14.0/usb1/1-1\0"), false, false, nullptr},
        {raw("bind@/devices/pci0000:00/0000:00:14.0/usb1/1-1\0"), false, false, nullptr},
        {raw("unbind@/devices/pci0000:00/0000:00:14.0/usb1/1-1\0"), false, false, nullptr},
        {raw("add@/devices/pci0/usb1/1-2\nrest\0"), true, true, "/devices/pci0/usb1/1-2"},
        {raw("libudev\0"), false, false, nullptr},
    };
    for (const Case &c : cases) {
        HotplugEvent *event =
            Hotplug_parseMessage(reinterpret_cast<const uint8_t *>(c.message.data()), c.message.size(), false);
        ASSERT_EQ(event != nullptr, c.event) << c.message;
        if (event) {
            EXPECT_EQ(event->isAdd, c.isAdd ? 1 : 0);
            EXPECT_STREQ(event->devPath, c.devPath);
            HotplugEvent_free(event);
        }
    }
    // A path whose NUL is not within the received bytes is refused.
    std::string unterminated = "add@/devices/pci0/usb1/" + std::string(600, '1');
    EXPECT_EQ(Hotplug_parseMessage(reinterpret_cast<const uint8_t *>(unterminated.data()), unterminated.size(), false),
              nullptr);
}

namespace {

std::string udevMessage(const std::string &first, const std::string &second, uint32_t offset = 40,
                        uint32_t magic = 0xfeedcafe)
{
    std::string message(offset, '\0');
    memcpy(&message[0], "libudev", 8);
    uint32_t bigMagic = htonl(magic);
    memcpy(&message[8], &bigMagic, 4);
    if (message.size() >= 20)
        memcpy(&message[16], &offset, 4);
    message += first;
    message.push_back('\0');
    message += second;
    message.push_back('\0');
    message += "SUBSYSTEM=usb";
    message.push_back('\0');
    return message;
}

}

TEST(HotplugParse, UdevMessages)
{
    struct Case {
        std::string message;
        bool event;
        bool isAdd;
        const char *devPath;
    } cases[] = {
        {udevMessage("ACTION=add", "DEVPATH=/devices/pci0/usb1/1-1"), true, true, "/devices/pci0/usb1/1-1"},
        {udevMessage("ACTION=remove", "DEVPATH=/devices/pci0/usb1/1-1"), true, false, "/devices/pci0/usb1/1-1"},
        {udevMessage("ACTION=change", "DEVPATH=/devices/pci0/usb1/1-1"), false, false, nullptr},
        {udevMessage("ACTION=add", "DEVPATH=/devices/pci0/usb1/1-1/1-1:1.0"), false, false, nullptr},
        // The second property is read as a path from its ninth character whatever its key.
        {udevMessage("ACTION=add", "SEQNUM=1/devices/pci0/usb1/1-4"), true, true, "/devices/pci0/usb1/1-4"},
        {udevMessage("DEVPATH=/devices/pci0/usb1/1-1", "ACTION=add"), false, false, nullptr},
        {udevMessage("ACTION=add", "DEVPATH=/devices/pci0/usb1/1-1", 40, 0xcafefeed), false, false, nullptr},
        {udevMessage("ACTION=add", "DEVPATH=/devices/pci0/usb1/1-1", 484), false, false, nullptr},
        {udevMessage("ACTION=add", "SHORT"), false, false, nullptr},
        {raw("add@/devices/pci0/usb1/1-1\0"), false, false, nullptr},
    };
    for (const Case &c : cases) {
        HotplugEvent *event =
            Hotplug_parseMessage(reinterpret_cast<const uint8_t *>(c.message.data()), c.message.size(), true);
        ASSERT_EQ(event != nullptr, c.event) << c.message.substr(40);
        if (event) {
            EXPECT_EQ(event->isAdd, c.isAdd ? 1 : 0);
            EXPECT_STREQ(event->devPath, c.devPath);
            HotplugEvent_free(event);
        }
    }
    // An offset pointing at an empty first property, and properties cut off by the end of
    // the received bytes, are refused.
    std::string empty = udevMessage("", "DEVPATH=/devices/pci0/usb1/1-1");
    EXPECT_EQ(Hotplug_parseMessage(reinterpret_cast<const uint8_t *>(empty.data()), empty.size(), true), nullptr);
    std::string cut = udevMessage("ACTION=add", "DEVPATH=/devices/pci0/usb1/1-1");
    EXPECT_EQ(Hotplug_parseMessage(reinterpret_cast<const uint8_t *>(cut.data()), 60, true), nullptr);
}

TEST(HotplugParse, SendersOtherThanTheKernelOrRootAreRefused)
{
    EXPECT_TRUE(Hotplug_senderAccepted(0, false, 0, false));
    EXPECT_TRUE(Hotplug_senderAccepted(0, true, 0, false));
    EXPECT_FALSE(Hotplug_senderAccepted(1234, true, 0, false));
    EXPECT_FALSE(Hotplug_senderAccepted(1234, true, 1000, false));
    EXPECT_TRUE(Hotplug_senderAccepted(1234, true, 0, true));
    EXPECT_FALSE(Hotplug_senderAccepted(1234, true, 1000, true));
    EXPECT_FALSE(Hotplug_senderAccepted(1234, false, 0, true));
}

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
    EXPECT_EQ(device->nodeCreated, 0);
    EXPECT_EQ(std::string(device->nodePath), (root / "dev/bus/usb/001/002").string());
    EXPECT_GE(device->fd, 0);
    EXPECT_GE(device->hubFd, 0); // the parent hub usb1's node
}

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
    EXPECT_STREQ(devices[0]->manufacturer, "");
}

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
    EXPECT_EQ(SyncList_count(Sysfs_createdNodes()), 1u);
    Sysfs_destroyLists();
    EXPECT_FALSE(fs::exists(nodes / "bus_usb_001_001"));
    Sysfs_createLists();
}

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

TEST_F(SysfsTest, HotplugAddOfAVanishedDeviceIsDropped)
{
    LogCapture log;
    HotplugEvent add = {const_cast<char *>("/devices/pci0/usb1/1-5"), 1};
    Hotplug_handleEvent(&add);
    EXPECT_TRUE(added().empty());
    EXPECT_TRUE(log.contains("opening device file '/sys//devices/pci0/usb1/1-5/uevent'")) << log.text();
}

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

TEST_F(SysfsTest, NodeDirectoryFallsBackToTheExecutablesDirectory)
{
    Startup_options()->nodeDir = nullptr;
    std::string dir = text(Sysfs_nodeDirectory());
    EXPECT_EQ(dir, fs::read_symlink("/proc/self/exe").parent_path().string());
}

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
    for (const char *file : {"descriptors", "speed"})
        writeText(second / file, "");
    fs::copy_file(deviceDir / "descriptors", second / "descriptors", fs::copy_options::overwrite_existing);
    writeText(second / "speed", "12\n");
    writeText(second / "uevent", "MAJOR=189\nMINOR=3\nDEVNAME=bus/usb/001/003\nDEVTYPE=usb_device\n"
                                  "PRODUCT=46d/c52b/1201\nTYPE=0/0/0\n");
    writeText(root / "dev/bus/usb/001/003", "");
    fs::create_directory_symlink("../../../devices/pci0/usb1/1-2", root / "sys/bus/usb/devices/1-2");
    HotplugEvent *event = static_cast<HotplugEvent *>(calloc(1, sizeof(HotplugEvent)));
    event->devPath = strdup("/devices/pci0/usb1/1-2");
    event->isAdd = 1;
    Hotplug_queueEvent(event);
    for (int i = 0; i < 1000 && added().size() < 2; i++)
        usleep(10000);
    ASSERT_EQ(added().size(), 2u);
    EXPECT_EQ(added()[1]->address, 12u);
    EXPECT_EQ(added()[1]->speed, 1);

    Sysfs_stop();
    // The parent hub's node made during the enumeration is gone with the stop.
    EXPECT_FALSE(fs::exists(nodes / "bus_usb_001_001"));
    Sysfs_stop(); // a second stop does nothing
    Sysfs_createLists();
}

namespace {

class HubPortsTest : public SysfsTest {
protected:
    void configure(const std::string &settings)
    {
        writeText(root / "config.ini", settings);
        ASSERT_EQ(Config_load((root / "config.ini").c_str(), false), 1);
    }
    void TearDown() override
    {
        configure("");
        SysfsTest::TearDown();
    }
    void makeDeviceAHub() { writeText(deviceDir / "uevent", hubOf11()); }
    std::string usb1Node() { return (root / "dev/bus/usb/001/001").string(); }
    std::string hub11Node() { return (root / "dev/bus/usb/001/002").string(); }
    // The port claims held on a node: those made through its descriptors still open.
    static std::vector<std::string> claimsOn(const std::string &node)
    {
        std::vector<std::string> claims;
        for (int fd : FakeKernel_descriptorsOn(node))
            if (FakeKernel_isOpen(fd))
                for (const std::string &call : FakeKernel_callsStartingWith(fd, "claimport"))
                claims.push_back(call);
        return claims;
    }
    static std::string hubOf11()
    {
        return "MAJOR=189\nMINOR=1\nDEVNAME=bus/usb/001/002\nDEVTYPE=usb_device\nPRODUCT=409/55aa/101\nTYPE=9/0/0\n";
    }
};

}

TEST_F(HubPortsTest, ListedPortsOfEachHubAreClaimed)
{
    configure("ClaimPort=12,113\n");
    makeDeviceAHub();
    LogCapture log;
    Sysfs_enumerate();
    EXPECT_TRUE(added().empty());
    EXPECT_TRUE(log.contains("Claiming port 2 on hub /sys/bus/usb/devices/usb1")) << log.text();
    EXPECT_TRUE(log.contains("Claiming port 3 on hub /sys/bus/usb/devices/1-1")) << log.text();
    EXPECT_EQ(log.count("Claiming port"), 2u) << log.text();
    EXPECT_FALSE(log.contains("claiming port")) << log.text();
    EXPECT_EQ(claimsOn(usb1Node()), std::vector<std::string>{"claimport 2"});
    EXPECT_EQ(claimsOn(hub11Node()), std::vector<std::string>{"claimport 3"});
    EXPECT_EQ(SyncList_count(Sysfs_claimedHubs()), 2u);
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
    int second = opened[0] == first ? opened[1] : opened[0];
    EXPECT_TRUE(FakeKernel_isOpen(second));
    EXPECT_EQ(FakeKernel_callsStartingWith(second, "claimport"), std::vector<std::string>{"claimport 3"});
    EXPECT_EQ(SyncList_count(Sysfs_claimedHubs()), 1u);

    Sysfs_destroyLists();
    EXPECT_FALSE(FakeKernel_isOpen(second));
    EXPECT_EQ(log.count("Releasing all claimed ports on hub"), 2u) << log.text(); // the stale entry, then the live one
    Sysfs_createLists();
}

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
        configure(std::string("ClaimPort=") + c.value + "\n");
        EXPECT_EQ(HubPorts_isListed(c.hub), c.listed) << c.value << " " << c.hub;
    }
    configure("");
    EXPECT_FALSE(HubPorts_isListed("/sys/bus/usb/devices/usb1"));
}

TEST_F(HubPortsTest, PortZeroIsTriedAndRefused)
{
    configure("ClaimPort=1a\n");
    LogCapture log;
    Sysfs_enumerate();
    EXPECT_TRUE(log.contains("Claiming port 0 on hub /sys/bus/usb/devices/usb1")) << log.text();
    EXPECT_TRUE(log.contains("Warning, error 22 claiming port 0, Invalid argument")) << log.text();
    EXPECT_EQ(added().size(), 1u); // 1-1 is no hub and still shared
}

TEST_F(HubPortsTest, ClaimPortsClaimsEveryPortFromMaxchild)
{
    configure("ClaimPorts=1\nClaimPort=13\n");
    writeText(hubDir / "maxchild", "2\n");
    LogCapture log;
    Sysfs_enumerate();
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
        Sysfs_destroyLists();
        Sysfs_createLists();
        if (c.maxchild)
            writeText(hubDir / "maxchild", c.maxchild);
        else
            fs::remove(hubDir / "maxchild");
        LogCapture again;
        Sysfs_enumerate();
        EXPECT_TRUE(again.contains(c.message)) << again.text();
        EXPECT_EQ(claimsOn(usb1Node()), std::vector<std::string>{});
        EXPECT_EQ(SyncList_count(Sysfs_claimedHubs()), 1u); // remembered all the same
    }
}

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
    std::lock_guard<std::mutex> lock(FakeDevices_get().mutex);
    EXPECT_TRUE(FakeDevices_get().passed.empty());
}

TEST_F(HubPortsTest, ListedHubPluggedInIsClaimed)
{
    configure("ClaimPort=114\n");
    makeDeviceAHub();
    LogCapture log;
    HotplugEvent add = {const_cast<char *>("/devices/pci0/usb1/1-1"), 1};
    Hotplug_handleEvent(&add);
    EXPECT_TRUE(log.contains("Claiming port 4 on hub /devices/pci0/usb1/1-1")) << log.text();
    EXPECT_EQ(claimsOn(hub11Node()), std::vector<std::string>{"claimport 4"});
    EXPECT_EQ(SyncList_count(Sysfs_claimedHubs()), 1u);
}
