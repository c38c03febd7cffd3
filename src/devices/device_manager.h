// The device manager: the table of shared devices and their bindings.
#pragma once

#include <cstdint>

struct UsbDevice;

int DeviceManager_start(void);
void DeviceManager_prepareStop(void);
void DeviceManager_stop(void);
// Releases every binding of a connection; called first when the connection is removed.
void DeviceManager_unbindConnection(uint16_t connId);

// Takes over a record made by UsbDevice_new whose device node is attached: enters it in
// the device table and starts its reaper, completion and worker threads.
void DeviceManager_addDevice(UsbDevice *device);
// Removes a device from the table: back-end teardown, worker stop, record freed. Every
// operation and transfer still pending for it completes (with -19 when it cannot run).
void DeviceManager_unmanageDevice(uint32_t address);
void DeviceManager_removeDevice(uint32_t address);

// Whether a device found by the sysfs loader is not to be shared (1) or is (0); type and
// product are its TYPE and PRODUCT uevent values, devPath its sysfs path.
int DeviceManager_isIgnored(const char *type, const char *product, const char *devPath);
// Returns a device to the kernel's drivers.
void DeviceManager_passToKernel(uint32_t address, uint16_t vendorId, uint16_t productId, const char *devPath);
