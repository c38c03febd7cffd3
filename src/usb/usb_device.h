// The device table and its record: one UsbDevice per shared device, keyed by the device
// address. The usb layer makes the record and keeps its usbfs state in it; the device
// manager above enters it in the table and adds its worker and bindings (devices/bindings.h).
// Every field is read and written with the table's mutex held (through the lookups and
// callbacks below), except the thread handles (written right after the record entered the
// table, read by the thread that removes the device) and the device-node fields (set before
// the record enters the table).
#pragma once

#include "runtime/sync_list.h"

#include <cstdint>
#include <pthread.h>
#include <sys/socket.h>

struct usbdevfs_urb;
struct UsbfsHandle;

enum { DEVICE_REMOVED = 0, DEVICE_AVAILABLE = 1, DEVICE_BOUND = 3 };
enum { USB_DESCRIPTOR_BLOCK_SIZE = 65553 };

struct UsbDevice {
    uint16_t vendorId;
    uint16_t productId;
    char manufacturer[64];
    char product[64];
    // The descriptor block as sysfs gave it, in a buffer of exactly its length (1 to
    // USB_DESCRIPTOR_BLOCK_SIZE bytes): most devices have a few hundred bytes, and an inline
    // block of the largest size cost every record 64 KiB. Copies handed out are whole
    // blocks, zero beyond the length, as the messages and hooks read them.
    uint8_t *descriptors;
    uint32_t descriptorLength;
    char serial[128];
    uint8_t state;
    uint8_t speed;
    uint8_t hubPort;
    uint32_t address;
    char devPath[255];
    pthread_t reaperThread;
    SyncList *opQueue;
    // Operations queued or being performed by the worker (the stop element not counted).
    uint32_t opsPending;
    // The transfer that a requester submits itself, found the worker idle (at most one
    // element). The worker waits for this list to empty before it performs anything, so an
    // operation queued meanwhile still comes after the transfer. The list lives until the
    // device's removal has seen it empty, so a requester lets go of its claim without a lookup.
    SyncList *submitting;
    pthread_t workerThread;
    int fd;
    int hubFd;
    pthread_t completionThread;
    SyncList *completionQueue;
    char nodePath[255];
    uint8_t nodeCreated;
    // Guards of the two descriptors: an ioctl holds its guard, so a descriptor is never
    // used after it was closed and its number handed out again.
    UsbfsHandle *usbfs;
    UsbfsHandle *hubUsbfs;
};

struct ThreadLookup {
    pthread_t thread;
    uint8_t found;
};

// The process-wide device table. It exists for the life of the process; a stopped manager
// has it empty.
SyncList *DeviceManager_deviceTable(void);

// descriptorLength: the bytes of descriptors to keep; a block longer than
// USB_DESCRIPTOR_BLOCK_SIZE is cut there.
UsbDevice *UsbDevice_new(uint32_t address, const char *devPath, const char *manufacturer, const char *product,
                         uint8_t speed, const uint8_t *descriptors, uint64_t descriptorLength, const char *serial,
                         uint8_t hubPort);
// Fills block (USB_DESCRIPTOR_BLOCK_SIZE bytes) with the record's descriptors, zero beyond
// their length.
void UsbDevice_copyDescriptorBlock(const UsbDevice *device, uint8_t *block);
// Frees a record that never entered the table (the table frees its own records).
void UsbDevice_free(UsbDevice *device);
// The same as a list callback: the table's removal frees its records with it, descriptors included.
void UsbDevice_freeCb(void *element, void *arg);

// Runs action on the record of the device at address, with the table's mutex held; false
// when no device has the address. The one lookup by address: the table is indexed by it.
bool DeviceManager_withDevice(uint32_t address, SyncListAction action, void *arg);

// Lookups by address; each returns its default when no device has the address.
bool DeviceManager_exists(uint32_t address);
uint16_t DeviceManager_getVendorId(uint32_t address);
uint16_t DeviceManager_getProductId(uint32_t address);
uint8_t DeviceManager_getSpeed(uint32_t address);
char *DeviceManager_getDevPath(uint32_t address, char out[255]);
uint8_t *DeviceManager_dupDescriptors(uint32_t address);
void DeviceManager_dupPathAndDescriptors(uint32_t address, char **path, uint8_t **descriptors);
// URBs the device has in flight (submitted, not reaped yet).
uint32_t DeviceManager_countInflight(uint32_t address);
pthread_t DeviceManager_getReaperThread(uint32_t address, uint8_t *found);
pthread_t DeviceManager_getWorkerThread(uint32_t address, uint8_t *found);

// What the notices, hooks and log lines of one device need, copied in one locked step.
// Absent device: zero ids, state 0, speed 2, empty texts, an all-zero block. The block is
// a heap copy that DeviceFacts_free releases.
struct DeviceFacts {
    bool found;
    uint16_t vendorId;
    uint16_t productId;
    uint8_t state;
    uint8_t speed;
    char manufacturer[64];
    char product[64];
    char serial[128];
    char devPath[255];
    uint8_t *descriptors;
};
void DeviceManager_getFacts(uint32_t address, DeviceFacts *out);
void DeviceFacts_free(DeviceFacts *facts);

// The table's key.
uint32_t UsbDevice_addressOfCb(const void *element);
// Predicates over the device table.
int UsbDevice_addressMatchesCb(const void *element, const void *key);
int UsbDevice_idsMatchCb(const void *element, const void *key);

// Actions over the device table.
void UsbDevice_getVendorIdCb(void *element, void *arg);
void UsbDevice_getProductIdCb(void *element, void *arg);
void UsbDevice_getStateCb(void *element, void *arg);
void UsbDevice_getSpeedCb(void *element, void *arg);
void UsbDevice_getAddressCb(void *element, void *arg);
void UsbDevice_getReaperThreadCb(void *element, void *arg);
void UsbDevice_getWorkerThreadCb(void *element, void *arg);
void UsbDevice_setStateCb(void *element, void *arg);
void UsbDevice_stateEqualsCb(void *element, void *arg);
void UsbDevice_copyManufacturerCb(void *element, void *arg);
void UsbDevice_copyProductCb(void *element, void *arg);
void UsbDevice_copySerialCb(void *element, void *arg);
void UsbDevice_copyDevPathCb(void *element, void *arg);
void UsbDevice_copyDescriptorsCb(void *element, void *arg);
void UsbDevice_dupPathAndDescriptorsCb(void *element, void *arg);
void UsbDevice_snapshotAddressCb(void *element, void *arg);

struct PathAndDescriptors {
    char **path;
    uint8_t **descriptors;
};
