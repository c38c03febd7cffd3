// A trusted client stops the sharing of a device model (vetted by OnDeviceIgnore when set).
#include "protocol/admin.h"

#include "devices/filters.h"

void Protocol_onIgnoreDevice(uint16_t connId, const Message *message, uint8_t type)
{
    if (!Admin_allowed(connId, type))
        return;
    const uint8_t *m = Message_bytes(message);
    DeviceManager_requestIgnore(connId, Message_getU16(m, 33), Message_getU16(m, 35));
}
