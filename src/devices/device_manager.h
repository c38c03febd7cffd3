// The device manager: the table of shared devices and their bindings, device arrival and
// removal, binding and unbinding.
#pragma once

#include <cstdint>

struct Message;
struct UsbDevice;

// Bind results carried by MSG_BIND_RESULT.
enum {
    BIND_OK = 1,
    BIND_ERROR = -1,
    BIND_UNAUTHORIZED = -4,
    BIND_TRY_AGAIN = -6,
    BIND_PASSWORD_REQUIRED = -7,
};

// Starts the usbfs back end; nonzero when the manager runs. A stopped manager can be
// started again.
int DeviceManager_start(void);
void DeviceManager_prepareStop(void);
// Unmanages every device (bound ones are surprise-unbound), then shuts the usbfs back end
// down. The tables stay: a stopped manager answers every lookup as "no device".
void DeviceManager_stop(void);

// Takes over a record made by UsbDevice_new whose device node is attached: enters it in
// the device table, starts its reaper, completion and worker threads and tells every
// client. A record that cannot be entered (manager stopped, address taken by another
// device) has its descriptors closed, a node the server made removed, and is freed.
void DeviceManager_addDevice(UsbDevice *device);
// Removes a device from the table: surprise unbind when bound, back-end teardown, worker
// stop, record freed, state-0 notice to every client. Every operation and transfer still
// pending for it completes (with -19 when it cannot run). Nothing when it is gone already.
void DeviceManager_unmanageDevice(uint32_t address);
void DeviceManager_removeDevice(uint32_t address);

// One MSG_DEVICE_INFO per managed device, in order of arrival: to one connection with the
// request's header words, or to every connection with zero header words.
void DeviceManager_sendDeviceList(uint16_t connId, const Message *request);
void DeviceManager_broadcastDeviceList(void);

// A bind request of a connection: onBind hook, authorization, capture, binding recorded,
// MSG_BIND_RESULT to the requester and the state-3 notice to every client. Runs on the
// bind/unbind processing thread only.
void DeviceManager_bind(uint16_t connId, uint32_t address);
// Answers a bind request that is not performed with MSG_BIND_RESULT carrying the code
// (negative) and the device's data, as a refused bind is answered; logs nothing.
void DeviceManager_refuseBind(uint16_t connId, uint32_t address, int code);
// BIND_OK when the device may be and was captured, else a negative bind result.
int DeviceManager_authorizeBind(uint32_t address, uint16_t connId);
// Releases one binding (requested 0 only when the device is going away; kicked 1 for a
// kick). Nothing when no binding has the id any more.
void DeviceManager_unbind(uint16_t bindingId, bool requested, bool kicked);
// An unbind request: releases the holder's own binding, or kicks the holder when another
// connection asks and OnDeviceKick allows it.
void DeviceManager_requestUnbind(uint16_t connId, uint32_t address);
// Releases every binding of a connection; the first step of the connection's removal. Its
// bind and unbind requests still queued are dropped, and one in progress is waited for.
void DeviceManager_unbindConnection(uint16_t connId);

// What the device manager needs of the client protocol above it, registered at the
// protocol's start: bind and unbind requests still queued are dropped when the manager
// stops (all of them) and when a connection goes (that connection's).
struct DeviceRequestQueue {
    void (*dropAll)(void);
    void (*dropConnection)(uint16_t connId);
};
void DeviceManager_setRequestQueue(const DeviceRequestQueue *queue);
// The nickname clients gave a device (product id before vendor id, the fourth argument
// unused), registered by the nickname store at its start.
typedef void (*NicknameLookup)(uint32_t address, uint16_t productId, uint16_t vendorId, int unused,
                               const char *serial, char out[64]);
void DeviceManager_setNicknameLookup(NicknameLookup lookup);
// Copies the device's nickname into out; out is left as it was when it has none.
void DeviceManager_lookupNickname(uint32_t address, uint16_t productId, uint16_t vendorId, const char *serial,
                                  char out[64]);

// Whether a device found by the sysfs loader is not to be shared (1) or is (0); type and
// product are its TYPE and PRODUCT uevent values, devPath its sysfs path.
int DeviceManager_isIgnored(const char *type, const char *product, const char *devPath);
// Returns a device to the kernel's drivers and runs the onPassToKernel hook.
void DeviceManager_passToKernel(uint32_t address, uint16_t vendorId, uint16_t productId, const char *devPath);
