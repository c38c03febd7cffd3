// The device manager: the table of shared devices and their bindings.
#pragma once

#include <cstdint>

int DeviceManager_start(void);
void DeviceManager_prepareStop(void);
void DeviceManager_stop(void);
// Releases every binding of a connection; called first when the connection is removed.
void DeviceManager_unbindConnection(uint16_t connId);
