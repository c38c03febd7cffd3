// Manager start and stop, device arrival and removal.
#include "devices/device_manager.h"
#include "devices/device_ops.h"
#include "devices/hooks.h"
#include "devices/usb_device.h"
#include "runtime/log.h"
#include "usb/usbfs.h"

#include <cstdlib>
#include <pthread.h>

namespace {

const char *speedName(uint8_t speed)
{
    switch (speed) {
    case 0:
        return "Low";
    case 1:
        return "Full";
    case 2:
        return "High";
    default:
        return "Super";
    }
}

void setWorkerThreadCb(void *element, void *arg)
{
    static_cast<UsbDevice *>(element)->workerThread = *static_cast<pthread_t *>(arg);
}

void DeviceManager_cleanup(void)
{
    SyncList *table = DeviceManager_deviceTable();
    while (table && SyncList_count(table) > 0) {
        uint32_t address = 0;
        SyncList_forEach(table, SyncList_matchAllCb, UsbDevice_getAddressCb, nullptr, &address, 1);
        DeviceManager_unmanageDevice(address);
    }
    DeviceManager_destroyLists();
}

}

int DeviceManager_start(void)
{
    DeviceOp_startGoneCompletions();
    DeviceManager_createLists();
    int result = Usbfs_init();
    if (result == 0) {
        DeviceManager_cleanup();
        DeviceOp_stopGoneCompletions();
    }
    return result;
}

void DeviceManager_prepareStop(void)
{
    Usbfs_prepareStop();
}

void DeviceManager_stop(void)
{
    Usbfs_shutdown();
    DeviceManager_cleanup();
    // Last: the devices' removal completes what was queued behind their stop through it.
    DeviceOp_stopGoneCompletions();
}

void DeviceManager_unbindConnection(uint16_t)
{
}

void DeviceManager_addDevice(UsbDevice *device)
{
    uint32_t address = device->address;
    Log_print(6, "Found %s speed device [%04x:%04x] \"%s, %s\" at address %u", speedName(device->speed),
              device->vendorId, device->productId, device->manufacturer, device->product, address);
    SyncList *table = DeviceManager_deviceTable();
    if (!table) {
        UsbDevice_free(device);
        return;
    }
    SyncList_append(table, device);
    Usbfs_startDeviceThreads(device);
    uint32_t *cell = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (!cell)
        abort();
    *cell = address;
    pthread_t worker;
    if (pthread_create(&worker, nullptr, deviceWorkerThread, cell) == 0)
        SyncList_forEach(table, UsbDevice_addressMatchesCb, setWorkerThreadCb, &address, &worker, 1);
    else
        free(cell);
    // A command that selects a configuration is performed through the record now in the
    // table; the result is not used.
    Hook_runForAddress("onEnumeration", address);
}

void DeviceManager_unmanageDevice(uint32_t address)
{
    SyncList *table = DeviceManager_deviceTable();
    if (!table)
        return;
    uint8_t removed = DEVICE_REMOVED;
    SyncList_forEach(table, UsbDevice_addressMatchesCb, UsbDevice_setStateCb, &address, &removed, 1);
    Log_print(6, "Unmanaging device %u [%04x:%04x]", address, DeviceManager_getVendorId(address),
              DeviceManager_getProductId(address));

    Usbfs_removeDevice(address);

    SyncList_forEach(table, UsbDevice_addressMatchesCb, UsbDevice_queueStopCb, &address, nullptr, 1);
    uint8_t found = 0;
    pthread_t worker = DeviceManager_getWorkerThread(address, &found);
    if (found && worker)
        pthread_join(worker, nullptr);

    // Operations queued behind the stop element still complete, with -19.
    SyncList *leftOver = SyncList_create();
    SyncList_forEach(table, UsbDevice_addressMatchesCb, UsbDevice_destroyOpQueueCb, &address, leftOver, 1);
    SyncList_forEach(table, UsbDevice_addressMatchesCb, UsbDevice_destroyInflightCb, &address, nullptr, 1);
    SyncList_removeIf(table, UsbDevice_addressMatchesCb, SyncList_freeElementCb, &address, nullptr);
    while (SyncList_count(leftOver) > 0)
        DeviceOp_completeGone(static_cast<DeviceOp *>(SyncList_popFront(leftOver)));
    SyncList_destroy(leftOver);
}

void DeviceManager_removeDevice(uint32_t address)
{
    DeviceManager_unmanageDevice(address);
}
