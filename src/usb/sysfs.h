// Device discovery through sysfs: the device address rule, uevent and attribute helpers,
// the start-up enumeration and the loading of one device into the device manager.
// Every returned text is a heap copy that the caller frees.
#pragma once

#include <cstdint>

struct SyncList;
struct UsbDevice;

// What the layer above does with the devices that discovery finds, registered at its start
// (as the kernel's users of USB devices register a notifier); the loader and the hotplug
// worker never include its headers. Until one is registered, every device is ignored.
struct SysfsDeviceHandlers {
    // Whether a device is not to be shared (1) or is (0): its TYPE and PRODUCT uevent
    // values and its sysfs path.
    int (*isIgnored)(const char *type, const char *product, const char *devPath);
    // An ignored device that was hotplugged goes back to the kernel's drivers.
    void (*passToKernel)(uint32_t address, uint16_t vendorId, uint16_t productId, const char *devPath);
    // Takes over a record made by UsbDevice_new whose device node is attached.
    void (*found)(UsbDevice *device);
    // The shared device at this address was unplugged.
    void (*removed)(uint32_t address);
};
void Sysfs_setDeviceHandlers(const SysfsDeviceHandlers *handlers);
// The registered handlers, or the ones that share nothing.
const SysfsDeviceHandlers *Sysfs_deviceHandlers(void);

// The number every subsystem names a device by: the decimal digits of the last path
// component read as one number (capped at 2147483647; 0 when it holds none).
uint32_t Sysfs_deviceAddress(const char *path);
// Whether a sysfs entry name (or a whole path) names a USB device, not an interface.
bool Sysfs_isUsbDeviceName(const char *name);
// Reads a small attribute file (at most 1023 bytes) of a sysfs directory.
char *Sysfs_readFile(const char *dir, const char *file, bool logErrors);
// A device's path as the kernel's hotplug messages name it (/devices/.../usb1/1-1), from
// either that form or a path under /sys (/sys/bus/usb/devices/1-1 is a link to it). A path
// that cannot be resolved is returned as it is.
char *Sysfs_kernelPath(const char *sysfsPath);

// The value of one KEY=VALUE line of a uevent text (at most 127 characters).
char *Uevent_get(const char *text, const char *key);
// The device node path of the uevent's device; a relative path naming nothing when the
// node has to be made.
char *Uevent_devicePath(const char *text);
// An existing device node for the uevent's device, made in the node directory when missing.
char *Uevent_hubNode(const char *text);

// Where created nodes go: the -d directory, the executable's directory, $HOME or ".".
char *Sysfs_nodeDirectory(void);
// Makes a character device node (mode 0600) named after nodePath (slashes become
// underscores) in the node directory. Takes over nodePath. An existing file of that name
// is used as it is.
char *Sysfs_createDeviceNode(char *nodePath, unsigned major, unsigned minor, bool *created);
char *Sysfs_findParentDir(const char *sysfsPath);
char *Sysfs_parentHubNode(const char *sysfsPath);

void Sysfs_processUevent(const char *text, const char *sysfsPath, bool hotplug);
// False when the device was not added (the error is logged).
bool Sysfs_loadDevice(uint32_t address, const char *sysfsPath, const char *product, const char *nodePath,
                      const char *hubNode, bool nodeCreated);
void Sysfs_addDevice(uint32_t address, const char *devPath, const char *manufacturer, const char *product,
                     uint8_t speed, const uint8_t *descriptors, uint64_t descriptorLength, const char *serial,
                     uint8_t hubPort, int fd, int hubFd, bool nodeCreated, const char *nodePath);
void Sysfs_enumerate(void);

// The hub port of a sysfs path: the number after the last "." of its last component, or
// after the last "-" of the path; low 8 bits.
uint8_t Sysfs_hubPort(const char *sysfsPath);
// Speed code of a sysfs "speed" text: 0 low, 1 full, 2 high, 3 super.
uint8_t Sysfs_speedCode(const char *text);

// The module's lists: nodes made for hubs (removed at stop) and hubs whose ports are
// claimed. Created and destroyed by the hotplug start and stop (and by tests).
void Sysfs_createLists(void);
// Deletes every created hub node, releases claimed hubs and frees both lists.
void Sysfs_destroyLists(void);
SyncList *Sysfs_createdNodes(void);
SyncList *Sysfs_claimedHubs(void);
