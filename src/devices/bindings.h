// The binding list beside the usb layer's device table, what the device manager reads of a
// holder through the connection server, and the entry points its files share. Every
// field is read and written with the list's mutex held.
#pragma once

#include "runtime/sync_list.h"
#include "usb/usb_device.h"

#include <cstdint>
#include <sys/socket.h>

struct Binding {
    uint16_t id;
    uint16_t connId;
    uint32_t address;
    // Set when its unbind begins: from then on the holder gate lets none of the holder's
    // requests through, while the binding still names the device until it is released.
    uint8_t ending;
};

// The process-wide binding list; like the device table it lives as long as the process.
SyncList *DeviceManager_bindingList(void);

// Lookups by address; each returns its default when no device has the address.
bool DeviceManager_isBound(uint32_t address);
// The id of the connection whose binding holds the device at this address; 0 when none
// does (no connection has id 0) or its unbind has begun.
uint16_t DeviceManager_getHolder(uint32_t address);
// Marks the binding as ending (Binding::ending); false when no binding has the id.
bool DeviceManager_markEnding(uint16_t bindingId);

// Predicates and actions over the binding list.
int Binding_idMatchesCb(const void *element, const void *key);
int Binding_connIdMatchesCb(const void *element, const void *key);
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

// Drops the bind and unbind requests a connection still has queued (through the protocol's
// registered queue); the first step of releasing its devices.
void DeviceManager_dropConnectionRequests(uint16_t connId);

// A new binding with a fresh id (one no binding holds); not yet in the binding list.
Binding *Binding_new(uint16_t connId, uint32_t address);
