// Device filters and ignore requests: which devices found on the machine are shared
// (DeviceManager_isIgnored, in device_manager.h) and a client's request to stop sharing
// a device model.
#pragma once

#include <cstdint>

// A client's ignore request: vetted by the OnDeviceIgnore script when one is configured,
// then DeviceManager_ignoreDevice. No reply. True when the model is now ignored.
bool DeviceManager_requestIgnore(uint16_t connId, uint16_t vendorId, uint16_t productId);
// Adds the model to IgnoredDevices (unless listed) and stops sharing the first device of
// that model. Concurrent requests are serialised so that each one's model is kept.
void DeviceManager_ignoreDevice(uint16_t vendorId, uint16_t productId);
// The platform's default IgnoredDevices text, or NULL (a static text; do not free).
const char *DeviceManager_defaultIgnoredDevices(void);
