// Stand-in for the device filters: only hubs are left unshared (no IgnoredBuses,
// IgnoredDevices or AllowedDevices yet).
#include "devices/device_manager.h"

#include <cstdlib>

int DeviceManager_isIgnored(const char *type, const char *, const char *)
{
    if (!type || !*type)
        return 0;
    return strtol(type, nullptr, 10) == 9 ? 1 : 0;
}
