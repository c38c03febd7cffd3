// The hotplug side: netlink monitor, first enumeration, hotplug worker.
#pragma once

int Sysfs_start(void);
void Sysfs_stop(void);
