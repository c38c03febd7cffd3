// Fakes of the device table, the device manager and the usbfs attach for the sysfs loader.
#include "fake_sysfs_devices.h"

#include "devices/device_manager.h"
#include "runtime/util.h"
#include "usb/sysfs.h"
#include "usb/usb_device.h"
#include "usb/usbfs.h"
#include "usb/usbfs_kernel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Builds the shared instance on first call; each fake below locks its mutex before touching the
// lists, so loader threads and the test may call them at once.
FakeDevices &FakeDevices_get(void)
{
    static FakeDevices devices;
    return devices;
}

// Closes whatever descriptors a usbfs attach left on each added device, then frees its descriptor
// copy and the device itself. Addresses in removed were never freed there, since removal only
// records the number.
void FakeDevices_reset(void)
{
    FakeDevices &fake = FakeDevices_get();
    std::lock_guard<std::mutex> lock(fake.mutex);
    for (UsbDevice *device : fake.added) {
        if (device->fd >= 0)
            UsbfsKernel_close(device->fd);
        if (device->hubFd >= 0)
            UsbfsKernel_close(device->hubFd);
        free(device->descriptors);
        free(device);
    }
    fake.added.clear();
    fake.removed.clear();
    fake.passed.clear();
    fake.ignoredProduct.clear();
}

// calloc zeroes every field that is not set below, such as nodeCreated and nodePath until
// Usbfs_attach fills them.
UsbDevice *UsbDevice_new(uint32_t address, const char *devPath, const char *manufacturer, const char *product,
                         uint8_t speed, const uint8_t *descriptors, uint64_t descriptorLength, const char *serial,
                         uint8_t hubPort)
{
    UsbDevice *device = static_cast<UsbDevice *>(calloc(1, sizeof(UsbDevice)));
    device->address = address;
    Util_copyText(device->devPath, sizeof device->devPath, devPath);
    Util_copyText(device->manufacturer, sizeof device->manufacturer, manufacturer);
    Util_copyText(device->product, sizeof device->product, product);
    Util_copyText(device->serial, sizeof device->serial, serial);
    // Kept as given, so a test sees exactly the length the loader passed.
    device->descriptors = static_cast<uint8_t *>(malloc(descriptorLength > 0 ? descriptorLength : 1));
    memcpy(device->descriptors, descriptors, descriptorLength);
    device->descriptorLength = uint32_t(descriptorLength);
    // Little-endian ids from the device descriptor: bytes 8 and 9 give the vendor, bytes 10 and 11
    // the product. For example, 0x34 then 0x12 gives 0x1234. A descriptor too short for the pair
    // leaves that id at 0.
    device->vendorId = descriptorLength >= 10 ? static_cast<uint16_t>(descriptors[8] | descriptors[9] << 8) : 0;
    device->productId = descriptorLength >= 12 ? static_cast<uint16_t>(descriptors[10] | descriptors[11] << 8) : 0;
    device->speed = speed;
    device->hubPort = hubPort;
    device->state = DEVICE_AVAILABLE;
    device->fd = -1;
    device->hubFd = -1;
    return device;
}

// Only takes the handles over; FakeDevices_reset closes them later.
void Usbfs_attach(UsbDevice *device, const UsbfsAttachInfo *info)
{
    device->fd = info->fd;
    device->hubFd = info->hubFd;
    device->nodeCreated = info->nodeCreated;
    Util_copyText(device->nodePath, sizeof device->nodePath, info->nodePath);
}

// From here the device belongs to the fake, which frees it in FakeDevices_reset.
void DeviceManager_addDevice(UsbDevice *device)
{
    FakeDevices &fake = FakeDevices_get();
    std::lock_guard<std::mutex> lock(fake.mutex);
    fake.added.push_back(device);
}

// Looks only at added, so an address whose removal was recorded still exists.
bool DeviceManager_exists(uint32_t address)
{
    FakeDevices &fake = FakeDevices_get();
    std::lock_guard<std::mutex> lock(fake.mutex);
    return std::any_of(fake.added.begin(), fake.added.end(),
                       [address](UsbDevice *device) { return device->address == address; });
}

// Copies the whole 255-byte field of the first match. With no match, out comes back unchanged.
char *DeviceManager_getDevPath(uint32_t address, char out[255])
{
    FakeDevices &fake = FakeDevices_get();
    std::lock_guard<std::mutex> lock(fake.mutex);
    for (UsbDevice *device : fake.added)
        if (device->address == address) {
            memcpy(out, device->devPath, 255);
            break;
        }
    return out;
}

void DeviceManager_removeDevice(uint32_t address)
{
    FakeDevices &fake = FakeDevices_get();
    std::lock_guard<std::mutex> lock(fake.mutex);
    fake.removed.push_back(address);
}

// type is read as a decimal number, so "09" counts as 9 too and is always ignored. Otherwise a
// product is ignored only on an exact match with ignoredProduct; an empty ignoredProduct matches
// nothing.
int DeviceManager_isIgnored(const char *type, const char *product, const char *)
{
    FakeDevices &fake = FakeDevices_get();
    std::lock_guard<std::mutex> lock(fake.mutex);
    if (type && atoi(type) == 9)
        return 1;
    return product && !fake.ignoredProduct.empty() && fake.ignoredProduct == product ? 1 : 0;
}

void DeviceManager_passToKernel(uint32_t address, uint16_t vendorId, uint16_t productId, const char *devPath)
{
    FakeDevices &fake = FakeDevices_get();
    std::lock_guard<std::mutex> lock(fake.mutex);
    // A null devPath is kept as an empty string, so the record always holds a valid string.
    fake.passed.push_back({address, vendorId, productId, devPath ? devPath : ""});
}

namespace {

const SysfsDeviceHandlers fakeHandlers = {DeviceManager_isIgnored, DeviceManager_passToKernel, DeviceManager_addDevice,
                                          DeviceManager_removeDevice};
// The loader reaches the device manager only through what was registered: these records
// are registered before main, as the real manager registers itself at its start.
[[maybe_unused]] const bool registered = (Sysfs_setDeviceHandlers(&fakeHandlers), true);

} // namespace
