// Returning a device to the kernel's drivers, followed by the onPassToKernel hook.
#include "devices/device_manager.h"
#include "devices/hooks.h"
#include "usb/usbfs.h"

void DeviceManager_passToKernel(uint32_t address, uint16_t vendorId, uint16_t productId, const char *devPath)
{
    Usbfs_passToKernel(address, devPath);
    // The hook runs for the device as the kernel now has it: no address of ours and no
    // descriptor block.
    Hook_runForDevice("onPassToKernel", vendorId, productId, devPath, 0, nullptr, nullptr, 0, nullptr);
}
