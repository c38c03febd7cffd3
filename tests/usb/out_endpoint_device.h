// A fake device with OUT endpoints for tests that stream OUT data to it: one configuration
// of one interface with bulk IN 0x81, bulk OUT 0x02, interrupt OUT 0x04 and isochronous
// OUT 0x06, on a new descriptor of the fake usbfs kernel, entered in the device table.
#pragma once

#include "devices/device_manager.h"
#include "usb/fake_usbfs_kernel.h"
#include "usb/usb_device.h"
#include "usb/usbfs.h"

#include <cstdint>

// Returns the device's descriptor in the fake kernel.
inline int OutEndpointDevice_add(uint32_t address)
{
    static const uint8_t block[] = {
        18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1, // device
        9, 2, 46, 0, 1, 1, 0, 0x80, 50,                                             // configuration
        9, 4, 0, 0, 4, 0xff, 0, 0, 0,                                               // interface
        7, 5, 0x81, 2, 0x00, 0x02, 0,                                               // bulk IN
        7, 5, 0x02, 2, 0x00, 0x02, 0,                                               // bulk OUT
        7, 5, 0x04, 3, 0x40, 0x00, 1,                                               // interrupt OUT
        7, 5, 0x06, 1, 0x00, 0x01, 1,                                               // isochronous OUT
    };
    int fd = FakeKernel_createDevice();
    UsbDevice *device = UsbDevice_new(address, "/sys/bus/usb/devices/1-2", "Maker", "Sink", 2, block, sizeof block,
                                      "SN2", 2);
    UsbfsAttachInfo info = {};
    info.fd = fd;
    info.hubFd = -1;
    Usbfs_attach(device, &info);
    DeviceManager_addDevice(device);
    return fd;
}
