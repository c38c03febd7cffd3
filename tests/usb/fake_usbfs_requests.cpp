// The fake usbfs kernel's device, interface and control requests, recorded as texts.
#include "fake_usbfs_kernel_state.h"

#include "usb/usbfs_kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace fake_usbfs;

void FakeKernel_setInterfaces(int fd, int count, const std::vector<std::string> &drivers)
{
    std::lock_guard<std::mutex> guard(lock);
    // count bounds the interface numbers claim and release accept; drivers is indexed by interface
    // number, an empty name meaning none is bound.
    devices[fd].interfaces = count;
    devices[fd].drivers = drivers;
}

int UsbfsKernel_clearHalt(int fd, unsigned int endpoint)
{
    // Numbers are recorded in decimal, so endpoint 0x81 appears as "clearhalt 129".
    return call(fd, "clearhalt", "clearhalt " + std::to_string(endpoint));
}

int UsbfsKernel_resetEndpoint(int fd, unsigned int endpoint)
{
    return call(fd, "resetep", "resetep " + std::to_string(endpoint));
}

int UsbfsKernel_reset(int fd)
{
    return call(fd, "reset", "reset");
}

int UsbfsKernel_setConfiguration(int fd, int configuration)
{
    return call(fd, "setconfig", "setconfig " + std::to_string(configuration));
}

int UsbfsKernel_setInterface(int fd, unsigned int interface, unsigned int altsetting)
{
    return call(fd, "setinterface", "setinterface " + std::to_string(interface) + " " + std::to_string(altsetting));
}

namespace {

int interfaceCall(int fd, const std::string &op, unsigned int interface)
{
    // Unlike call, this does not look at unplugged, and a queued failure wins over the range
    // check.
    runBefore(fd, op);
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    device->calls.push_back(op + " " + std::to_string(interface));
    if (failing(device, op))
        return -1;
    // With the default of one interface, claim 0 succeeds and claim 1 fails with EINVAL, though
    // both are recorded.
    if ((int)interface >= device->interfaces) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

}

int UsbfsKernel_claimInterface(int fd, unsigned int interface)
{
    return interfaceCall(fd, "claim", interface);
}

int UsbfsKernel_releaseInterface(int fd, unsigned int interface)
{
    return interfaceCall(fd, "release", interface);
}

int UsbfsKernel_getDriver(int fd, unsigned int interface, char *name, size_t size)
{
    // Not recorded, and neither queued failures nor before-actions apply to it.
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    if (interface >= device->drivers.size() || device->drivers[interface].empty()) {
        errno = ENODATA;
        return -1;
    }
    // snprintf cuts a longer name to size - 1 characters and ends it with a NUL when size is not
    // 0.
    snprintf(name, size, "%s", device->drivers[interface].c_str());
    return 0;
}

int UsbfsKernel_disconnect(int fd, unsigned int interface)
{
    return call(fd, "disconnect", "disconnect " + std::to_string(interface));
}

int UsbfsKernel_control(int fd, struct usbdevfs_ctrltransfer *transfer)
{
    char record[96];
    snprintf(record, sizeof record, "control %02x %u %u %u %u timeout %u", transfer->bRequestType, transfer->bRequest,
             transfer->wValue, transfer->wIndex, transfer->wLength, transfer->timeout);
    // A failed or unplugged request transfers no data.
    if (call(fd, "control", record) < 0)
        return -1;
    std::lock_guard<std::mutex> guard(lock);
    // call released the lock, so the device is looked up again.
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    // Bit 0x80 of bRequestType is the direction: clear means host to device.
    if (!(transfer->bRequestType & 0x80)) {
        const uint8_t *data = static_cast<const uint8_t *>(transfer->data);
        // A NULL data pointer is kept as no bytes, yet wLength is still returned.
        device->controlOut.assign(data, data + (data ? transfer->wLength : 0));
        return transfer->wLength;
    }
    // The reply is not consumed, so each IN request gets it again; with wLength 18 and a 9-byte
    // reply, 9 bytes are copied and 9 returned.
    size_t length = std::min<size_t>(transfer->wLength, device->controlReply.size());
    if (length)
        memcpy(transfer->data, device->controlReply.data(), length);
    return (int)length;
}

void FakeKernel_setControlReply(int fd, const std::vector<uint8_t> &reply)
{
    std::lock_guard<std::mutex> guard(lock);
    devices[fd].controlReply = reply;
}

std::vector<uint8_t> FakeKernel_controlOut(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    return devices[fd].controlOut;
}

int UsbfsKernel_connectInfo(int fd, struct usbdevfs_connectinfo *info)
{
    // Zeroed before the call, so info reads all zeros whether the request succeeds or fails.
    memset(info, 0, sizeof *info);
    return call(fd, "connectinfo", "connectinfo");
}

int UsbfsKernel_claimPort(int fd, unsigned int port)
{
    // Recording and queued failures come first, so port 0 is recorded before it is rejected.
    if (call(fd, "claimport", "claimport " + std::to_string(port)) < 0)
        return -1;
    if (port == 0) { // ports are numbered from 1
        errno = EINVAL;
        return -1;
    }
    return 0;
}
