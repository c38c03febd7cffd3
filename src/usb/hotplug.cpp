// Stand-in until hotplug is built: no devices are found.
#include "usb/hotplug.h"

int Sysfs_start(void)
{
    return 1;
}

void Sysfs_stop(void)
{
}
