// Finds the usbfs device node of a USB device's parent hub from sysfs, without creating
// anything: the hub is the entry of /sys/bus/usb/devices that holds the device's own
// directory, and its node is the DEVNAME (or DEVICE) of the hub's uevent.
#pragma once

#include <cstddef>

// The sysfs directory of the parent ("/sys/bus/usb/devices/<name>") into out; false when
// no device entry holds the device. sysfsPath may start with /sys or be relative to it.
bool ParentHubNode_parentDir(const char *sysfsPath, char *out, size_t size);
// The parent hub's node path ("/dev/bus/usb/001/001") into out; false when there is no
// parent, its uevent cannot be read, it is not a hub or names no node. Paths are platform
// paths: open them through Platform_path.
bool ParentHubNode_find(const char *sysfsPath, char *out, size_t size);
