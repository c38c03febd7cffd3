// The device table and its record: one UsbDevice per shared device, keyed by the device
// address, and the binding list beside it. Every field is read and written with the
// table's mutex held (through the lookups and callbacks below), except the thread
// handles (written right after the record entered the table, read by the thread that
// removes the device) and the device-node fields (set before the record enters the table).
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
    uint8_t descriptors[USB_DESCRIPTOR_BLOCK_SIZE];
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
    // operation queued meanwhile still comes after the transfer.
    SyncList *submitting;
    pthread_t workerThread;
    uint8_t reaperStop;
    SyncList *inflight;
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

struct UrbHolder {
    struct usbdevfs_urb *urb;
};

struct ThreadLookup {
    pthread_t thread;
    uint8_t found;
};

struct Binding {
    uint16_t id;
    uint16_t connId;
    uint32_t address;
};

// The two process-wide lists. They exist for the life of the process; a stopped manager
// has them empty.
SyncList *DeviceManager_deviceTable(void);
SyncList *DeviceManager_bindingList(void);

UsbDevice *UsbDevice_new(uint32_t address, const char *devPath, const char *manufacturer, const char *product,
                         uint8_t speed, const uint8_t *descriptors, const char *serial, uint8_t hubPort);
// Frees a record that never entered the table (the table frees its own records).
void UsbDevice_free(UsbDevice *device);
UrbHolder *UrbHolder_new(struct usbdevfs_urb *urb);
int UrbHolder_urbMatchesCb(const void *element, const void *key);

// Lookups by address; each returns its default when no device has the address.
bool DeviceManager_exists(uint32_t address);
bool DeviceManager_isBound(uint32_t address);
// The id of the connection whose binding holds the device at this address; 0 when none
// does (no connection has id 0).
uint16_t DeviceManager_getHolder(uint32_t address);
uint16_t DeviceManager_getVendorId(uint32_t address);
uint16_t DeviceManager_getProductId(uint32_t address);
uint8_t DeviceManager_getSpeed(uint32_t address);
char *DeviceManager_getDevPath(uint32_t address, char out[255]);
uint8_t *DeviceManager_dupDescriptors(uint32_t address);
void DeviceManager_dupPathAndDescriptors(uint32_t address, char **path, uint8_t **descriptors);
uint32_t DeviceManager_countInflight(uint32_t address);
pthread_t DeviceManager_getReaperThread(uint32_t address, uint8_t *found);
pthread_t DeviceManager_getWorkerThread(uint32_t address, uint8_t *found);
uint8_t DeviceManager_reaperShouldStop(uint32_t address);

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
// The same from a record the caller holds (one not yet in the table).
void DeviceFacts_fromRecord(const UsbDevice *device, DeviceFacts *out);
void DeviceFacts_free(DeviceFacts *facts);

// Predicates over the device table.
int UsbDevice_addressMatchesCb(const void *element, const void *key);
int UsbDevice_idsMatchCb(const void *element, const void *key);

// Actions over the device table.
void UsbDevice_getVendorIdCb(void *element, void *arg);
void UsbDevice_getProductIdCb(void *element, void *arg);
void UsbDevice_getStateCb(void *element, void *arg);
void UsbDevice_getSpeedCb(void *element, void *arg);
void UsbDevice_getAddressCb(void *element, void *arg);
void UsbDevice_getReaperStopCb(void *element, void *arg);
void UsbDevice_getReaperThreadCb(void *element, void *arg);
void UsbDevice_getWorkerThreadCb(void *element, void *arg);
void UsbDevice_setStateCb(void *element, void *arg);
void UsbDevice_setReaperStopCb(void *element, void *arg);
void UsbDevice_stateEqualsCb(void *element, void *arg);
void UsbDevice_copyManufacturerCb(void *element, void *arg);
void UsbDevice_copyProductCb(void *element, void *arg);
void UsbDevice_copySerialCb(void *element, void *arg);
void UsbDevice_copyDevPathCb(void *element, void *arg);
void UsbDevice_copyDescriptorsCb(void *element, void *arg);
void UsbDevice_dupPathAndDescriptorsCb(void *element, void *arg);
void UsbDevice_countInflightCb(void *element, void *arg);
void UsbDevice_addInflightCb(void *element, void *arg);
// As UsbDevice_addInflightCb with an InflightAdd argument that tells whether the holder
// went into the list (it does not once the list has been destroyed).
struct InflightAdd {
    UrbHolder *holder;
    uint8_t added;
};
void UsbDevice_addInflightCheckedCb(void *element, void *arg);
void UsbDevice_removeInflightHolderCb(void *element, void *arg);
void UsbDevice_removeInflightUrbCb(void *element, void *arg);
void UsbDevice_queueOpCb(void *element, void *arg);
void UsbDevice_queueStopCb(void *element, void *arg);
// Destroys the operation queue. Operations still in it (queued behind the stop element)
// are moved to the SyncList given as argument, so that the caller completes them.
void UsbDevice_destroyOpQueueCb(void *element, void *arg);
// Moves the transfers and operations that connection connId queued for the device, and
// that its worker has not taken yet, into out, in queue order.
void DeviceManager_takeQueuedOps(uint32_t address, uint16_t connId, SyncList *out);
void UsbDevice_destroyInflightCb(void *element, void *arg);
void UsbDevice_snapshotAddressCb(void *element, void *arg);

struct PathAndDescriptors {
    char **path;
    uint8_t **descriptors;
};

// Predicates and actions over the binding list.
int Binding_idMatchesCb(const void *element, const void *key);
int Binding_connIdMatchesCb(const void *element, const void *key);
int Binding_addressMatchesCb(const void *element, const void *key);
void Binding_getIdCb(void *element, void *arg);
void Binding_getConnIdCb(void *element, void *arg);
void Binding_getAddressCb(void *element, void *arg);
// arg: a uint32_t counter.
void Binding_countCb(void *element, void *arg);
void Binding_snapshotIdCb(void *element, void *arg);
// The holder's uuid (u8[16]), peer address (u8[128], zero when the connection is gone),
// client id and client info (char[64] each), read through the connection server.
void Binding_getHolderUuidCb(void *element, void *arg);
void Binding_getHolderPeerAddressCb(void *element, void *arg);
void Binding_getHolderClientIdCb(void *element, void *arg);
void Binding_getHolderClientInfoCb(void *element, void *arg);

// The holder of the device's binding as MSG_DEVICE_INFO shows it; all zero when the device
// is not bound (or its connection is gone).
struct HolderFacts {
    bool bound;
    uint16_t connId;
    uint8_t uuid[16];
    struct sockaddr_storage peerAddress;
    char clientId[64];
    char clientInfo[64];
};
void DeviceManager_getHolderFacts(uint32_t address, HolderFacts *out);

// MSG_DEVICE_INFO of a device from its facts, with the holder's fields when holder is given
// and bound, and the request's header words when request is given.
struct Message;
Message *DeviceManager_newNotice(uint32_t address, const DeviceFacts *facts, uint8_t state, const HolderFacts *holder,
                                 const Message *request);

// Unmanaging and unbinding with the address's device guard already held (device_guard.h).
void DeviceManager_unmanageHeld(uint32_t address);
void DeviceManager_unbindHeld(uint16_t bindingId, uint32_t address, bool requested, bool kicked);

// A new binding with a fresh id (one no binding holds); not yet in the binding list.
Binding *Binding_new(uint16_t connId, uint32_t address);
