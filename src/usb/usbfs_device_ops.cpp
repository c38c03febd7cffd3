// Device and endpoint operations, and the hand-over of a device between the kernel's
// drivers and the server.
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/util.h"
#include "usb/usb_device.h"
#include "usb/usbfs_internal.h"
#include "usb/usbfs_kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

enum { MAX_CLAIMED_INTERFACES = 8, MAX_DRIVER_INTERFACES = 16 };

void releaseInterfaces(UsbfsHandle *handle, uint16_t connId)
{
    for (unsigned int i = 0; i < MAX_CLAIMED_INTERFACES; i++)
        if (UsbfsHandle_callFor(handle, connId, [i](int fd) { return UsbfsKernel_releaseInterface(fd, i); }) < 0)
            break;
}

void claimInterfaces(UsbfsHandle *handle, uint16_t connId)
{
    for (unsigned int i = 0; i < MAX_CLAIMED_INTERFACES; i++)
        if (UsbfsHandle_callFor(handle, connId, [i](int fd) { return UsbfsKernel_claimInterface(fd, i); }) < 0)
            break;
}

// The device's sysfs name: the part of its path after the last slash.
std::string sysfsName(const char *devPath)
{
    const char *slash = strrchr(devPath, '/');
    return slash ? slash + 1 : devPath;
}

// Writes text to a kernel attribute file in one write; true when all of it was taken.
// Otherwise *error holds the errno of the failed open (*opened false) or write (0 when the
// kernel took only part of it).
bool writeAttribute(const std::string &path, const std::string &text, int *error, bool *opened)
{
    *opened = false;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_TRUNC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    *opened = true;
    ssize_t written = write(fd, text.data(), text.size());
    *error = written < 0 ? errno : 0;
    close(fd);
    return written == (ssize_t)text.size();
}

bool bindToKernel(const std::string &name)
{
    // A device whose usb driver is bound already needs no bind (the kernel would refuse it).
    if (Util_fileExists(Platform_path(("/sys/bus/usb/devices/" + name + "/driver").c_str()).c_str()))
        return true;
    int error = 0;
    bool opened = false;
    if (writeAttribute(Platform_path("/sys/bus/usb/drivers/usb/bind"), name, &error, &opened))
        return true;
    if (!opened)
        Log_print(3, "Error %d opening usb bind, %s", error, strerror(error));
    else if (error == ENODEV)
        // A device unplugged while shared is handed back after it has gone: nothing to do.
        Log_print(LOG_INFO, "Device \"%s\" is gone, there is nothing to hand back to the kernel", name.c_str());
    else
        Log_print(3, "Error %d writing \"%s\" to usb bind, %s", error, name.c_str(), strerror(error));
    return false;
}

void probeInterfaces(const std::string &name)
{
    for (int n = 0;; n++) {
        std::string interface = name + ":1." + std::to_string(n);
        int error = 0;
        bool opened = false;
        if (!writeAttribute(Platform_path("/sys/bus/usb/drivers_probe"), interface, &error, &opened)) {
            // ENODEV: the device went while its interfaces were probed.
            if (opened && error != ENODEV)
                Log_print(3, "Error %d writing \"%s\" to usb drivers_probe, %s", error, interface.c_str(),
                          strerror(error));
            return;
        }
        std::string next = "/sys/bus/usb/devices/" + name + ":1." + std::to_string(n + 1);
        if (!Util_fileExists(Platform_path(next.c_str()).c_str()))
            return;
    }
}

// Runs an operation on the device's descriptor for connection connId (0: the server);
// -19 when the device or its descriptor is gone, or the connection does not hold the
// device. Each of the operation's ioctls is checked again (UsbfsHandle_callFor): an
// unbind that comes in between lets none of the later ones through.
template <class Call> int withDevice(uint32_t address, uint16_t connId, Call call)
{
    UsbfsHandle *handle = Usbfs_acquire(address);
    if (!handle)
        return -19;
    int result = UsbfsHandle_mayUse(handle, connId) ? call(handle) : -19;
    UsbfsHandle_release(handle);
    return result;
}

}

int Usbfs_clearHalt(uint32_t address, uint32_t endpoint, uint16_t connId)
{
    return withDevice(address, connId, [&](UsbfsHandle *handle) {
        uint8_t urbEndpoint = (uint8_t)endpoint;
        uint32_t count = UsbfsHandle_countInflight(handle, &urbEndpoint);
        if (count > 0)
            Log_print(4, "Warning, Clear halt has %u inflight urbs when clearing halt on ep 0x%02x for device %u",
                      count, endpoint, address);
        return UsbfsHandle_callFor(handle, connId,
                                   [endpoint](int fd) { return UsbfsKernel_clearHalt(fd, endpoint); });
    });
}

int Usbfs_resetEndpoint(uint32_t address, uint32_t endpoint, uint16_t connId)
{
    return withDevice(address, connId, [&](UsbfsHandle *handle) {
        uint8_t urbEndpoint = (uint8_t)endpoint;
        uint32_t count = UsbfsHandle_countInflight(handle, &urbEndpoint);
        if (count > 0)
            Log_print(4, "Warning, resetEP has %u inflight urbs ep 0x%02x for device %u", count, endpoint, address);
        return UsbfsHandle_callFor(handle, connId,
                                   [endpoint](int fd) { return UsbfsKernel_resetEndpoint(fd, endpoint); });
    });
}

int Usbfs_abortEndpoint(uint32_t address, uint32_t endpoint, uint16_t connId)
{
    // A connection that lost the device must not cancel its next holder's transfers.
    if (withDevice(address, connId, [](UsbfsHandle *) { return 0; }) != 0)
        return 0;
    uint8_t urbEndpoint = (uint8_t)endpoint;
    Usbfs_discardEndpointInflight(address, &urbEndpoint, "abort endpoint");
    return 0;
}

int Usbfs_resetDevice(uint32_t address, uint16_t connId)
{
    return withDevice(address, connId, [&](UsbfsHandle *handle) {
        releaseInterfaces(handle, connId);
        int result = UsbfsHandle_callFor(handle, connId, [](int fd) { return UsbfsKernel_reset(fd); });
        if (result < 0 && errno == EBUSY) {
            Log_print(6, "Resetting device %u but it was busy, trying again in 1 sec", address);
            sleep(1);
            result = UsbfsHandle_callFor(handle, connId, [](int fd) { return UsbfsKernel_reset(fd); });
        }
        claimInterfaces(handle, connId);
        return result;
    });
}

int syncSetConfig(uint32_t address, int configuration, uint16_t connId)
{
    return withDevice(address, connId, [&](UsbfsHandle *handle) {
        releaseInterfaces(handle, connId);
        auto set = [configuration](int fd) { return UsbfsKernel_setConfiguration(fd, configuration); };
        int result = UsbfsHandle_callFor(handle, connId, set);
        if (result < 0 && errno == EBUSY) {
            Log_print(6, "Setting configuration %d for device %u but it was busy, trying again in 1 sec",
                      configuration, address);
            sleep(1);
            result = UsbfsHandle_callFor(handle, connId, set);
        }
        claimInterfaces(handle, connId);
        return result;
    });
}

int Usbfs_setInterface(uint32_t address, uint32_t interface, uint32_t alternate, uint16_t connId)
{
    return withDevice(address, connId, [&](UsbfsHandle *handle) {
        int result = UsbfsHandle_callFor(
            handle, connId, [&](int fd) { return UsbfsKernel_setInterface(fd, interface, alternate); });
        return result < 0 ? -errno : 0;
    });
}

void Usbfs_releaseDevice(uint32_t address)
{
    // What is in flight is cancelled first; releasing an interface would kill only the
    // URBs of that interface, not those on endpoint 0.
    Usbfs_discardInflight(address, "device released");
    withDevice(address, 0, [](UsbfsHandle *handle) {
        releaseInterfaces(handle, 0);
        // The next holder's transfers map their own; the kernel's memory limit is shared.
        UsbfsHandle_dropAreas(handle, false);
        return 0;
    });
}

void Usbfs_detachKernelDrivers(uint32_t address)
{
    withDevice(address, 0, [](UsbfsHandle *handle) {
        for (unsigned int i = 0; i < MAX_DRIVER_INTERFACES; i++) {
            char name[256] = {0};
            if (UsbfsHandle_call(handle, [&](int fd) { return UsbfsKernel_getDriver(fd, i, name, sizeof name); }) <
                0)
                continue;
            if (strstr(name, "usbfs"))
                continue;
            UsbfsHandle_call(handle, [i](int fd) { return UsbfsKernel_disconnect(fd, i); });
        }
        return 0;
    });
}

namespace {

void tellNoOne(uint16_t, const char *)
{
}

// The server's own reset (connection 0), straight through usbfs.
int resetDirectly(uint32_t address)
{
    return Usbfs_resetDevice(address);
}

const UsbfsCaptureHooks directCapture = {resetDirectly, tellNoOne};
// Set at the device manager's start, read by the bind/unbind processing thread.
std::atomic<const UsbfsCaptureHooks *> captureHooks{&directCapture};

} // namespace

void Usbfs_setCaptureHooks(const UsbfsCaptureHooks *hooks)
{
    captureHooks = hooks ? hooks : &directCapture;
}

int Usbfs_capture(uint32_t address, uint16_t connId)
{
    const UsbfsCaptureHooks *hooks = captureHooks.load();
    Usbfs_detachKernelDrivers(address);
    int result = hooks->resetDevice(address);
    if (result >= 0)
        return 1;
    Log_print(3, "Error %d resetting device 0x%04x/0x%04x for capture", result, DeviceManager_getVendorId(address),
              DeviceManager_getProductId(address));
    Usbfs_tellCaptureFailure(connId, result);
    return -1;
}

void Usbfs_tellCaptureFailure(uint16_t connId, int result)
{
    char text[256];
    snprintf(text, sizeof text, "Error \"%s\" (%d) trying to use this device.", strerror(-result), result);
    captureHooks.load()->tellClient(connId, text);
}

void Usbfs_passToKernel(uint32_t address, const char *devPath)
{
    (void)address;
    if (!devPath)
        return;
    std::string name = sysfsName(devPath);
    if (name.empty())
        return;
    if (bindToKernel(name))
        probeInterfaces(name);
}
