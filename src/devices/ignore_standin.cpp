// Stand-in for the device filters and the pass-to-kernel hook: only hubs are left
// unshared (no IgnoredBuses, IgnoredDevices or AllowedDevices yet), and a device is
// returned to the kernel without running the onPassToKernel hook.
#include "devices/device_manager.h"
#include "usb/usbfs.h"

#include <cstdlib>

int DeviceManager_isIgnored(const char *type, const char *, const char *)
{
    if (!type || !*type)
        return 0;
    return strtol(type, nullptr, 10) == 9 ? 1 : 0;
}

void DeviceManager_passToKernel(uint32_t address, uint16_t, uint16_t, const char *devPath)
{
    Usbfs_passToKernel(address, devPath);
}
