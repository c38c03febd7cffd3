// Stand-in for ignore requests until the filters land: a request changes nothing.
#include "devices/filters.h"

void DeviceManager_requestIgnore(uint16_t, uint16_t, uint16_t) {}

void DeviceManager_ignoreDevice(uint16_t, uint16_t) {}

const char *DeviceManager_defaultIgnoredDevices(void)
{
    return nullptr;
}
