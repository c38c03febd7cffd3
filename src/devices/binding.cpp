// Binding a device to a connection: the onBind hook, the ClientAuthorization script, the
// capture, the binding record, the bind result and the state-3 notice.
#include "devices/bindings.h"
#include "devices/device_guard.h"
#include "devices/device_manager.h"
#include "devices/hooks.h"
#include "devices/message_builders.h"
#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "server/tcp_server.h"
#include "usb/usb_device.h"
#include "usb/usbfs.h"

#include <cerrno>
#include <cstdlib>
#include <syslog.h>

namespace {

const char *bindResultName(int code)
{
    switch (code) {
    case BIND_OK:
        return "BIND_OK";
    case BIND_ERROR:
        return "BIND_ERROR";
    case BIND_UNAUTHORIZED:
        return "BIND_UNAUTHORIZED";
    case BIND_TRY_AGAIN:
        return "BIND_TRY_AGAIN";
    case BIND_PASSWORD_REQUIRED:
        return "BIND_PASSWORD_REQUIRED";
    default:
        return "BIND UNKNOWN ERROR";
    }
}

void sendBindResult(uint16_t connId, uint32_t address, const DeviceFacts &facts, int code)
{
    Message *result = Message_newBindResult(address, DeviceManager_getSpeed(address), facts.descriptors,
                                            facts.serial, facts.product, code);
    if (result)
        TCPServer_send(connId, result);
}

void refuse(uint16_t connId, uint32_t address, const DeviceFacts &facts, int code)
{
    sendBindResult(connId, address, facts, code);
    Log_print(LOG_ERR, "Error binding device %u [%04x:%04x] to connection %u, %s", address, facts.vendorId,
              facts.productId, connId, bindResultName(code));
}

} // namespace

void DeviceManager_refuseBind(uint16_t connId, uint32_t address, int code)
{
    DeviceFacts facts;
    DeviceManager_getFacts(address, &facts);
    sendBindResult(connId, address, facts, code);
    DeviceFacts_free(&facts);
}

int DeviceManager_authorizeBind(uint32_t address, uint16_t connId)
{
    char *command = ConfigKey_getString(&CONFIG_CLIENT_AUTHORIZATION);
    if (!command)
        return Usbfs_capture(address, connId);
    int verdict = Hook_runClientAuthorization(command, address, connId);
    free(command);
    switch (verdict) {
    case AUTH_ALLOW:
        return Usbfs_capture(address, connId);
    case AUTH_REFUSE:
        return BIND_UNAUTHORIZED;
    case AUTH_PASSWORD_REQUIRED:
        return BIND_PASSWORD_REQUIRED;
    default:
        return BIND_ERROR;
    }
}

void DeviceManager_bind(uint16_t connId, uint32_t address)
{
    // Held to the end: a removal or unbind of this device waits for the bind.
    DeviceGuard guard(address);
    uint8_t bound[2] = {DEVICE_BOUND, 0};
    DeviceManager_withDevice(address, UsbDevice_stateEqualsCb, bound);
    if (bound[1] || DeviceManager_isBound(address))
        return;

    DeviceFacts facts;
    DeviceManager_getFacts(address, &facts);
    // No device has the address: refused before any hook or script runs, which would see
    // empty texts (a command writing below $DEVPATH$ would write below "/"). The client
    // hears what a failed capture would have told it.
    if (!facts.found) {
        Usbfs_tellCaptureFailure(connId, -ENODEV);
        refuse(connId, address, facts, BIND_ERROR);
        DeviceFacts_free(&facts);
        return;
    }
    Hook_runForDevice("onBind", facts.vendorId, facts.productId, facts.devPath, address, facts.descriptors, nullptr,
                      0, nullptr);
    int code = DeviceManager_authorizeBind(address, connId);
    if (code < 0) {
        refuse(connId, address, facts, code);
        DeviceFacts_free(&facts);
        return;
    }

    // Lent to the connection before its binding exists, so that the holder gate never
    // admits a request that usbfs would then refuse.
    Usbfs_setHolder(address, connId);
    Binding *binding = Binding_new(connId, address);
    uint16_t bindingId = binding->id;
    SyncList_append(DeviceManager_bindingList(), binding);
    uint8_t state = DEVICE_BOUND;
    DeviceManager_withDevice(address, UsbDevice_setStateCb, &state);
    Log_print(LOG_INFO, "Device %u [%04x:%04x] BOUND to connection %u", address, facts.vendorId, facts.productId,
              connId);

    // A connection whose removal began meanwhile would keep the device forever: its
    // removal may have released its bindings before this one existed. Release it here,
    // telling nobody it was bound.
    if (!TCPServer_isOpen(connId)) {
        Log_print(LOG_INFO, "Connection %u left while device %u was being bound, releasing it", connId, address);
        DeviceManager_unbindHeld(bindingId, address, true, false);
        DeviceFacts_free(&facts);
        return;
    }

    HolderFacts holder;
    DeviceManager_getHolderFacts(address, &holder);
    sendBindResult(connId, address, facts, code);
    if (Message *notice = DeviceManager_newNotice(address, &facts, DEVICE_BOUND, &holder, nullptr))
        TCPServer_broadcast(notice);
    DeviceFacts_free(&facts);
}
