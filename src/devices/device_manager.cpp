// Manager start and stop, device arrival and the device-list notices.
#include "devices/bindings.h"
#include "devices/device_guard.h"
#include "devices/device_manager.h"
#include "devices/device_ops.h"
#include "devices/hooks.h"
#include "devices/message_builders.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "server/tcp_server.h"
#include "usb/sysfs.h"
#include "usb/usb_device.h"
#include "usb/usbfs.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <syslog.h>

namespace {

// Whether devices may enter the table. Guards the check and the append of an arrival
// against a stop, so that no device enters after the stop has emptied the table.
std::mutex lifecycleLock;
bool running = false;

const char *speedName(uint8_t speed)
{
    static const char *const names[] = {"Low", "Full", "High"};
    return speed < 3 ? names[speed] : "Super";
}

void setWorkerThreadCb(void *element, void *arg)
{
    static_cast<UsbDevice *>(element)->workerThread = *static_cast<pthread_t *>(arg);
}

// A record that does not enter the table: its descriptors and a node the server made go
// with it.
void discardRecord(UsbDevice *device)
{
    Usbfs_detach(device);
    UsbDevice_free(device);
}

// Enters the record unless the manager is stopped or the address is taken; the caller
// holds the address's guard, so no other arrival or removal of it runs meanwhile.
bool enterTable(UsbDevice *device)
{
    std::lock_guard<std::mutex> lock(lifecycleLock);
    if (!running)
        return false;
    uint32_t address = device->address;
    if (DeviceManager_exists(address)) {
        char shared[255] = {0};
        DeviceManager_getDevPath(address, shared);
        Log_print(LOG_ERR, "Error, device at %s has the same address %u as the device at %s and is not shared",
                  device->devPath, address, shared);
        return false;
    }
    SyncList_append(DeviceManager_deviceTable(), device);
    return true;
}

// The record is in the table and its address's guard held, so its lists are there to hand
// to the worker.
bool startWorker(UsbDevice *device)
{
    uint32_t address = device->address;
    DeviceWorkerArgs *args = static_cast<DeviceWorkerArgs *>(malloc(sizeof(DeviceWorkerArgs)));
    if (!args)
        abort();
    *args = {address, device->opQueue, device->submitting};
    pthread_t worker;
    int error = Thread_create(&worker, deviceWorkerThread, args);
    if (error != 0) {
        free(args);
        Log_print(LOG_ERR, "Error %d starting the worker of device %u, it will not be shared", error, address);
        return false;
    }
    DeviceManager_withDevice(address, setWorkerThreadCb, &worker);
    return true;
}

void sendDeviceInfo(uint32_t address, bool toOne, uint16_t connId, const Message *request)
{
    HolderFacts holder;
    DeviceManager_getHolderFacts(address, &holder);
    DeviceFacts facts;
    DeviceManager_getFacts(address, &facts);
    Message *notice = DeviceManager_newNotice(address, &facts, facts.state, &holder, request);
    if (notice) {
        if (toOne)
            TCPServer_send(connId, notice);
        else
            TCPServer_broadcast(notice);
    }
    DeviceFacts_free(&facts);
}

void sendDeviceList(bool toOne, uint16_t connId, const Message *request)
{
    SyncList *snapshot = SyncList_create();
    SyncList_forEach(DeviceManager_deviceTable(), SyncList_matchAllCb, UsbDevice_snapshotAddressCb, nullptr, snapshot,
                     0);
    while (SyncList_count(snapshot) > 0) {
        uint32_t *address = static_cast<uint32_t *>(SyncList_popFront(snapshot));
        sendDeviceInfo(*address, toOne, connId, request);
        free(address);
    }
    SyncList_destroy(snapshot);
}

} // namespace

Message *DeviceManager_newNotice(uint32_t address, const DeviceFacts *facts, uint8_t state, const HolderFacts *holder,
                                 const Message *request)
{
    bool bound = holder && holder->bound;
    return Message_newDeviceInfo(address, facts->vendorId, facts->productId, state, facts->manufacturer,
                                 facts->product, facts->serial, facts->descriptors, bound ? holder->uuid : nullptr,
                                 bound ? &holder->peerAddress : nullptr,
                                 bound ? holder->clientId : nullptr, bound ? holder->clientInfo : nullptr, request);
}

namespace {

void dropNothing(void)
{
}

void dropNothingOf(uint16_t)
{
}

const DeviceRequestQueue noRequests = {dropNothing, dropNothingOf};
// Registered at the protocol's start, read by the threads that unbind and stop.
std::atomic<const DeviceRequestQueue *> requestQueue{&noRequests};

// The device manager's answers to the layers below it, registered at its start.
const SysfsDeviceHandlers sysfsHandlers = {DeviceManager_isIgnored, DeviceManager_passToKernel,
                                           DeviceManager_addDevice, DeviceManager_removeDevice};

void tellClient(uint16_t connId, const char *text)
{
    if (Message *message = Message_newText(text))
        TCPServer_send(connId, message);
}

const UsbfsCaptureHooks captureHooks = {DeviceManager_resetSync, tellClient};

} // namespace

void DeviceManager_setRequestQueue(const DeviceRequestQueue *queue)
{
    requestQueue = queue ? queue : &noRequests;
}

void DeviceManager_dropConnectionRequests(uint16_t connId)
{
    requestQueue.load()->dropConnection(connId);
}

int DeviceManager_start(void)
{
    Sysfs_setDeviceHandlers(&sysfsHandlers);
    Usbfs_setCaptureHooks(&captureHooks);
    TCPServer_setDeviceReleaser(DeviceManager_unbindConnection);
    DeviceOp_startGoneCompletions();
    int result = Usbfs_init();
    if (result == 0)
        DeviceOp_stopGoneCompletions();
    std::lock_guard<std::mutex> lock(lifecycleLock);
    running = result != 0;
    return result;
}

void DeviceManager_prepareStop(void)
{
    Usbfs_prepareStop();
}

void DeviceManager_stop(void)
{
    // Bind requests still queued are dropped, one in progress is finished first.
    requestQueue.load()->dropAll();
    {
        std::lock_guard<std::mutex> lock(lifecycleLock);
        running = false;
    }
    SyncList *table = DeviceManager_deviceTable();
    while (SyncList_count(table) > 0) {
        uint32_t address = 0;
        SyncList_forEach(table, SyncList_matchAllCb, UsbDevice_getAddressCb, nullptr, &address, 1);
        DeviceManager_unmanageDevice(address);
    }
    SyncList *bindings = DeviceManager_bindingList();
    if (SyncList_count(bindings) > 0) {
        Log_print(LOG_WARNING, "Warning, stopping DeviceManager while there are bound devices");
        SyncList_clear(bindings, SyncList_freeElementCb, nullptr);
    }
    // After the devices: their teardown may still hand requests to the orphan path.
    Usbfs_shutdown();
    // Last: the devices' removal completes what was queued behind their stop through it.
    DeviceOp_stopGoneCompletions();
}

void DeviceManager_addDevice(UsbDevice *device)
{
    uint32_t address = device->address;
    Log_print(LOG_INFO, "Found %s speed device [%04x:%04x] \"%s, %s\" at address %u", speedName(device->speed),
              device->vendorId, device->productId, Log_escape(device->manufacturer).c_str(),
              Log_escape(device->product).c_str(), address);
    {
        DeviceGuard guard(address);
        if (!enterTable(device)) {
            discardRecord(device);
            return;
        }
        // Without its reaper or worker its transfers or operations would never complete:
        // take it out again at once (each start logs its own failure).
        bool threads = Usbfs_startDeviceThreads(device) == 0;
        if (!threads || !startWorker(device)) {
            if (!threads)
                Log_print(LOG_ERR, "Error, device %u will not be shared", address);
            DeviceManager_unmanageHeld(address);
            return;
        }
    }
    // The hook runs without the guard: a bind, ignore request or removal of the device is
    // not held up by it (nor is the bind/unbind processing thread behind such a bind), and
    // a hook that waits for its own device to be bound can see that happen. A command that
    // selects a configuration is performed through the record now in the table; the result
    // is not used.
    Hook_runForAddress("onEnumeration", address);
    // Told under the guard, and only while the device is there, so that the notice of its
    // arrival never follows the state-0 notice of its removal; it shows the device as it
    // is now (bound, when a client was quicker than the hook).
    DeviceGuard guard(address);
    if (DeviceManager_exists(address))
        sendDeviceInfo(address, false, 0, nullptr);
}

void DeviceManager_sendDeviceList(uint16_t connId, const Message *request)
{
    sendDeviceList(true, connId, request);
}

void DeviceManager_broadcastDeviceList(void)
{
    sendDeviceList(false, 0, nullptr);
}
