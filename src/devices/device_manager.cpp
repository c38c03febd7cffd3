// Stand-in until the device manager is built: no devices, no bindings.
#include "devices/device_manager.h"

int DeviceManager_start(void)
{
    return 1;
}

void DeviceManager_prepareStop(void)
{
}

void DeviceManager_stop(void)
{
}

void DeviceManager_unbindConnection(uint16_t)
{
}
