// The hotplug side: netlink monitor, first enumeration, hotplug worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

int Sysfs_start(void);
void Sysfs_stop(void);

// One queued hotplug event: the kernel's device path (/devices/...) and its action.
struct HotplugEvent {
    char *devPath;
    uint8_t isAdd;
};

// Parses one received uevent message (kernel format, or udev's monitor format in udev
// mode); a new event for an add or remove of a USB device, else NULL.
HotplugEvent *Hotplug_parseMessage(const uint8_t *message, size_t length, bool udevMode);
// Whether a netlink message comes from whom it may: the kernel (port id 0) in kernel
// mode; in udev mode a process running as root (udev), the kernel's own messages being
// refused by the format check.
bool Hotplug_senderAccepted(uint32_t senderPortId, bool haveCredentials, uid_t senderUid, bool udevMode);
// What the worker does with one event: loads a new device or removes a vanished one.
// Does not free the event.
void Hotplug_handleEvent(const HotplugEvent *event);
void HotplugEvent_free(HotplugEvent *event);
// Appends an event to the hotplug queue (taken over); freed at once when the module is stopped.
void Hotplug_queueEvent(HotplugEvent *event);
