// A temporary sysfs tree with one hub and one device below it, and the fixture over it
// that the sysfs loader, hotplug and hub-port tests share.
#pragma once

#include "fake_sysfs_devices.h"
#include "fake_usbfs_kernel.h"
#include "sysfs_tree.h"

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
        SysfsTree_addDevice(root, "/devices/pci0/usb1", hubUevent());
        SysfsTree_addDevice(root, "/devices/pci0/usb1/1-1", deviceUevent());
        writeText(deviceDir / "serial", "S123\n");
        writeText(deviceDir / "product", "Mouse_X\n");
        writeText(deviceDir / "manufacturer", "ACME_Corp\n");
        writeText(deviceDir / "1-1:1.0/uevent", "DEVTYPE=usb_interface\nPRODUCT=46d/c52b/1201\n");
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
