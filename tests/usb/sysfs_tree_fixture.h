// A temporary sysfs tree with one hub and one device below it, and the fixture over it
// that the sysfs loader, hotplug and hub-port tests share.
#pragma once

#include "fake_sysfs_devices.h"
#include "fake_usbfs_kernel.h"

#include "runtime/config.h"
#include "runtime/platform.h"
#include "runtime/startup_options.h"
#include "usb/sysfs.h"
#include "usb/usb_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// The text, freed; "(none)" for NULL.
inline std::string text(char *value)
{
    std::string result = value ? value : "(none)";
    free(value);
    return result;
}

inline void writeText(const fs::path &path, const std::string &content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string deviceUevent(const std::string &major = "189", const std::string &minor = "1")
{
    return "MAJOR=" + major + "\nMINOR=" + minor +
           "\nDEVNAME=bus/usb/001/002\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=46d/c52b/1201\nTYPE=0/0/0\n"
           "BUSNUM=001\nDEVNUM=002\n";
}

inline std::string hubUevent(const std::string &major = "189", const std::string &minor = "0")
{
    return "MAJOR=" + major + "\nMINOR=" + minor +
           "\nDEVNAME=bus/usb/001/001\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=1d6b/2/600\nTYPE=9/0/1\n";
}

inline std::string descriptorBytes()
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
