// Device loading from sysfs: a device directory in a temporary tree (through the platform
// root) with a descriptor block of any length and content and odd attribute files, a
// uevent text of any content, and then the device-list and bind-result messages built
// from what was loaded. The device manager and usbfs are the loader tests' fakes.
#include "usb/usb_device.h"
#include "fuzz/fuzz_support.h"
#include "devices/message_builders.h"
#include "runtime/config.h"
#include "runtime/platform.h"
#include "runtime/startup_options.h"
#include "usb/fake_sysfs_devices.h"
#include "usb/sysfs.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string root;
std::string nodes;

// Device directory names as sysfs has them: root hubs, devices behind hubs, odd ones.
const char *const kNames[] = {"1-1", "1-1.3", "usb1", "2-1.4.2", "3-0:1.0", "1-1.255", "1-", "9-9.9.9.9.9.9"};

void writeFile(const fs::path &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void emptyDirectory(const std::string &dir)
{
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator(dir, ignored))
        fs::remove_all(entry.path(), ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport_quietLog();
    std::string scratch = FuzzSupport_scratchDirectory();
    root = scratch + "/root";
    nodes = scratch + "/nodes";
    fs::create_directories(root);
    fs::create_directories(nodes);
    static std::string nodeDir = nodes;
    Startup_options()->nodeDir = nodeDir.c_str();
    Config_load((scratch + "/config.ini").c_str(), false);
    Platform_setRoot(root.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    uint8_t flags = input.ConsumeIntegral<uint8_t>();
    bool hotplug = flags & 1;
    Config_setString("ClaimPorts", flags & 2 ? "1" : "0");
    const char *name = kNames[input.ConsumeIntegralInRange<size_t>(0, sizeof kNames / sizeof kNames[0] - 1)];
    std::string sysfsPath = std::string("/sys/bus/usb/devices/") + name;
    fs::path dir = fs::path(root) / ("sys/bus/usb/devices/" + std::string(name));
    fs::path parent = fs::path(root) / "sys/bus/usb/devices/usb1";
    fs::create_directories(dir);
    fs::create_directories(parent);
    fs::create_directories(fs::path(root) / "dev/bus/usb/001");

    std::string uevent = input.ConsumeRandomLengthString(1024);
    std::string parentUevent = input.ConsumeRandomLengthString(256);
    // Each attribute file is present or not, with any content.
    const char *const attributes[] = {"serial", "speed", "product", "manufacturer"};
    for (size_t i = 0; i < 4; i++) {
        std::string content = input.ConsumeRandomLengthString(300);
        if (flags & (8 << i))
            writeFile(dir / attributes[i], content);
    }
    writeFile(parent / "uevent", parentUevent);
    writeFile(fs::path(root) / "dev/bus/usb/001/001", "");
    writeFile(fs::path(root) / "dev/bus/usb/001/002", "");
    // The descriptor block: any length up to beyond the largest one kept, the input's
    // remaining bytes repeated to fill it.
    size_t length = input.ConsumeIntegralInRange<size_t>(0, USB_DESCRIPTOR_BLOCK_SIZE + 600);
    std::string pattern = input.ConsumeRemainingBytesAsString();
    std::string block(length, '\0');
    for (size_t i = 0; i < length && !pattern.empty(); i++)
        block[i] = pattern[i % pattern.size()];
    if (!(flags & 4))
        writeFile(dir / "descriptors", block);

    Sysfs_processUevent(uevent.c_str(), sysfsPath.c_str(), hotplug);

    {
        FakeDevices &fake = FakeDevices_get();
        std::lock_guard<std::mutex> lock(fake.mutex);
        for (UsbDevice *device : fake.added) {
            FUZZ_CHECK(memchr(device->devPath, '\0', sizeof device->devPath));
            FUZZ_CHECK(memchr(device->serial, '\0', sizeof device->serial));
            FUZZ_CHECK(device->descriptorLength <= USB_DESCRIPTOR_BLOCK_SIZE);
            // The record keeps the descriptors at their own length; messages carry the whole
            // block, zero beyond them, as the device table hands it out.
            std::vector<uint8_t> descriptorBlock(USB_DESCRIPTOR_BLOCK_SIZE, 0);
            memcpy(descriptorBlock.data(), device->descriptors, device->descriptorLength);
            struct sockaddr_storage holder = {};
            uint8_t uuid[16] = {};
            char clientId[64] = {};
            Message_free(Message_newDeviceInfo(device->address, device->vendorId, device->productId, device->state,
                                               device->manufacturer, device->product, device->serial,
                                               descriptorBlock.data(), uuid, &holder, clientId, clientId, nullptr));
            Message_free(Message_newBindResult(device->address, device->speed, descriptorBlock.data(), device->serial,
                                               device->product, 1));
        }
    }
    FakeDevices_reset();
    Sysfs_destroyLists();
    fs::remove_all(dir);
    emptyDirectory(nodes);
    return 0;
}
