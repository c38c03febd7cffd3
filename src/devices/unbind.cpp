// The end of a binding (the holder's request, a kick, the holder's connection leaving,
// the device leaving) and the removal of a device from the table.
#include "devices/bindings.h"
#include "devices/device_guard.h"
#include "devices/device_manager.h"
#include "devices/device_ops.h"
#include "devices/hooks.h"
#include "devices/message_builders.h"
#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "server/tcp_server.h"
#include "usb/usb_device.h"
#include "usb/usbfs.h"

#include <cstdlib>
#include <pthread.h>
#include <syslog.h>

namespace {

struct BindingRecord {
    bool found;
    uint16_t connId;
    uint32_t address;
};

BindingRecord bindingById(uint16_t id)
{
    BindingRecord record = {};
    auto copy = [](void *element, void *arg) {
        const Binding *binding = static_cast<const Binding *>(element);
        *static_cast<BindingRecord *>(arg) = {true, binding->connId, binding->address};
    };
    SyncList_forEach(DeviceManager_bindingList(), Binding_idMatchesCb, copy, &id, &record, 1);
    return record;
}

// The id of the binding that names the address; 0 when the device is not bound.
uint16_t bindingIdOf(uint32_t address)
{
    uint16_t id = 0;
    SyncList_withKey(DeviceManager_bindingList(), address, Binding_getIdCb, &id);
    return id;
}

// The holder loses the device before anything of it is released. A request of the holder
// that usbfs would see after the release would claim an interface again (usbfs claims on
// submission), and the device could then not go back to its kernel driver.
void closeGate(uint16_t bindingId, uint32_t address, uint16_t holder)
{
    // The holder gate admits none of the holder's requests from here on.
    DeviceManager_markEnding(bindingId);
    // Requests that passed the gate before: every submission path compares its connection
    // with the device's holder in the same locked step as its ioctl, so once this returns
    // each of them has reached usbfs (and is discarded below) or will be refused with -19.
    Usbfs_setHolder(address, 0);
    // What the holder queued and the worker has not taken fails instead of being performed
    // for whoever binds the device next.
    DeviceManager_dropQueuedOps(address, holder);
}

} // namespace

void DeviceManager_unbindHeld(uint16_t bindingId, uint32_t address, bool requested, bool kicked)
{
    // Re-read under the guard: a binding released meanwhile (or an id now naming another
    // device) is left alone, so one binding is released once.
    BindingRecord binding = bindingById(bindingId);
    if (!binding.found || binding.address != address)
        return;
    closeGate(bindingId, address, binding.connId);
    DeviceFacts facts;
    DeviceManager_getFacts(address, &facts);

    const char *const extras[] = {"$SURPRISE_UNBOUND$", requested ? "0" : "1"};
    Hook_runForDevice("onUnbind", facts.vendorId, facts.productId, facts.devPath, address, facts.descriptors, extras,
                      2, nullptr);
    if (char *command = ConfigKey_getString(&CONFIG_CLIENT_DEAUTHORIZATION)) {
        Hook_runClientDeauthorization(command, address, binding.connId);
        free(command);
    }
    Usbfs_releaseDevice(address);
    if (ConfigKey_getBool(&CONFIG_AUTO_ATTACH_TO_KERNEL))
        DeviceManager_passToKernel(address, facts.vendorId, facts.productId, facts.devPath);

    uint8_t state = DEVICE_AVAILABLE;
    DeviceManager_withDevice(address, UsbDevice_setStateCb, &state);
    SyncList_removeIf(DeviceManager_bindingList(), Binding_idMatchesCb, SyncList_freeElementCb, &bindingId, nullptr);
    Log_print(LOG_INFO, "Device %u [%04x:%04x] %sUNBOUND from connection %d", address, facts.vendorId,
              facts.productId, requested ? "" : "SURPRISE ", binding.connId);
    if (Message *unbound = Message_newDeviceUnbound(address, kicked))
        TCPServer_send(binding.connId, unbound);
    if (requested) {
        if (Message *notice = DeviceManager_newNotice(address, &facts, DEVICE_AVAILABLE, nullptr, nullptr))
            TCPServer_broadcast(notice);
    }
    DeviceFacts_free(&facts);
}

void DeviceManager_unbind(uint16_t bindingId, bool requested, bool kicked)
{
    BindingRecord binding = bindingById(bindingId);
    if (!binding.found)
        return;
    DeviceGuard guard(binding.address);
    DeviceManager_unbindHeld(bindingId, binding.address, requested, kicked);
}

void DeviceManager_requestUnbind(uint16_t connId, uint32_t address)
{
    DeviceGuard guard(address);
    uint16_t id = bindingIdOf(address);
    if (id == 0)
        return;
    BindingRecord binding = bindingById(id);
    if (!binding.found || binding.address != address)
        return;
    if (binding.connId == connId) {
        DeviceManager_unbindHeld(id, address, true, false);
        return;
    }
    if (char *command = ConfigKey_getString(&CONFIG_ON_DEVICE_KICK)) {
        int allowed = Hook_runOnDeviceKick(command, id, connId);
        free(command);
        if (allowed != 1)
            return;
    }
    DeviceManager_unbindHeld(id, address, true, true);
}

void DeviceManager_unbindConnection(uint16_t connId)
{
    // First its requests: none of them may bind a device to it after the snapshot below.
    DeviceManager_dropConnectionRequests(connId);
    SyncList *snapshot = SyncList_create();
    SyncList_forEach(DeviceManager_bindingList(), Binding_connIdMatchesCb, Binding_snapshotIdCb, &connId, snapshot, 0);
    while (SyncList_count(snapshot) > 0) {
        uint16_t *id = static_cast<uint16_t *>(SyncList_popFront(snapshot));
        DeviceManager_unbind(*id, true, false);
        free(id);
    }
    SyncList_destroy(snapshot);
}

void DeviceManager_unmanageHeld(uint32_t address)
{
    // A second removal of the same device finds it gone and does nothing.
    if (!DeviceManager_exists(address))
        return;
    if (uint16_t id = bindingIdOf(address))
        DeviceManager_unbindHeld(id, address, false, false);
    SyncList *table = DeviceManager_deviceTable();
    uint8_t removed = DEVICE_REMOVED;
    DeviceManager_withDevice(address, UsbDevice_setStateCb, &removed);
    DeviceFacts facts;
    DeviceManager_getFacts(address, &facts);
    Log_print(LOG_INFO, "Unmanaging device %u [%04x:%04x]", address, facts.vendorId, facts.productId);

    Usbfs_removeDevice(address);

    DeviceManager_withDevice(address, UsbDevice_queueStopCb, nullptr);
    uint8_t found = 0;
    pthread_t worker = DeviceManager_getWorkerThread(address, &found);
    if (found && worker)
        pthread_join(worker, nullptr);

    // Operations queued behind the stop element still complete, with -19.
    SyncList *leftOver = SyncList_create();
    DeviceManager_withDevice(address, UsbDevice_destroyOpQueueCb, leftOver);
    // A requester that claimed the idle worker before the queue went releases its claim
    // without the table: the list goes once it is empty.
    SyncList *submitting = nullptr;
    DeviceManager_withDevice(address, UsbDevice_takeSubmittingCb, &submitting);
    if (submitting) {
        SyncList_waitEmpty(submitting);
        SyncList_destroy(submitting);
    }
    SyncList_removeIf(table, UsbDevice_addressMatchesCb, UsbDevice_freeCb, &address, nullptr);
    if (Message *notice = DeviceManager_newNotice(address, &facts, DEVICE_REMOVED, nullptr, nullptr))
        TCPServer_broadcast(notice);
    while (SyncList_count(leftOver) > 0)
        DeviceOp_completeGone(static_cast<DeviceOp *>(SyncList_popFront(leftOver)));
    SyncList_destroy(leftOver);
    DeviceFacts_free(&facts);
}

void DeviceManager_unmanageDevice(uint32_t address)
{
    DeviceGuard guard(address);
    DeviceManager_unmanageHeld(address);
}

void DeviceManager_removeDevice(uint32_t address)
{
    DeviceManager_unmanageDevice(address);
}
