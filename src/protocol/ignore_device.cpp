// A trusted client stops the sharing of a device model (vetted by OnDeviceIgnore when set).
#include "protocol/admin.h"

#include "devices/filters.h"
#include "runtime/log.h"

#include <syslog.h>

void Protocol_onIgnoreDevice(uint16_t connId, const Message *message, uint8_t type)
{
    if (!Admin_allowed(connId, type))
        return;
    const uint8_t *m = Message_bytes(message);
    uint16_t vendorId = Message_getU16(m, 33);
    uint16_t productId = Message_getU16(m, 35);
    if (DeviceManager_requestIgnore(connId, vendorId, productId))
        Log_print(LOG_INFO, "Ignoring devices %04x:%04x (%s)", vendorId, productId, Admin_origin(connId).c_str());
}
