// The usbfs back end: URB submission and reaping, device and endpoint operations,
// kernel-driver hand-over. Devices are named by address; their records live in the
// device manager's table.
#pragma once

#include <cstdint>

struct UsbDevice;
struct usbdevfs_urb;

// Called exactly once per transfer: (context, status, actual length, error count, 0,
// connection id). Status 0, a negative errno, -1 from a failed request performed by
// ioctl, or -19 when the device is gone. The request records are freed when it returns.
typedef void (*TransferCompletion)(void *context, int32_t status, int32_t actualLength, int32_t errorCount,
                                   int32_t zero, uint16_t connId);

// Brackets each run of completions that one wake-up of a device's reaper delivers, so that
// the layer above can let what they send leave together. Set once at start by that layer
// (the record has static storage); unset, completions run unbracketed.
struct CompletionRun {
    void (*begin)(void);
    void (*end)(void);
};
void Usbfs_setCompletionRun(const CompletionRun *run);

struct UsbfsAttachInfo {
    int fd;
    int hubFd;
    uint8_t nodeCreated;
    char nodePath[255];
};

// ---- set-up ----
int Usbfs_init(void);
void Usbfs_shutdown(void);
void Usbfs_detectUrbSizes(void);
void Usbfs_chooseUrbSizes(char *release);
// Reads ControlTimeout, kept within 1 to 3600 seconds (a value outside, or no number, is
// logged and clamped).
void Usbfs_readControlTimeout(void);
void Usbfs_prepareStop(void);
// Undoes what an installation set up; nothing to do on Linux.
void Usbfs_uninstall(void);
int32_t Usbfs_maxBulkUrbBytes(void);
int32_t Usbfs_maxIsoUrbBytes(void);
int32_t Usbfs_controlTimeout(void);

// ---- transfers ----
void Usbfs_submitControl(uint32_t address, uint8_t endpoint, uint32_t clientFlags, uint8_t bmRequestType,
                         uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength, const void *outData,
                         void *inBuffer, void *context, uint16_t connId, TransferCompletion done);
void Usbfs_submitBulk(uint32_t address, uint8_t endpoint, uint8_t clientFlags, uint8_t urbType, uint32_t length,
                      const void *outData, void *inBuffer, void *context, uint16_t connId, TransferCompletion done);
void Usbfs_submitIso(uint32_t address, uint8_t endpoint, uint32_t packetCount, uint32_t totalLength,
                     const void *outData, void *inBuffer, void *resultDescriptors, const void *requestPackets,
                     void *context, uint16_t connId, TransferCompletion done);

// ---- memory the kernel hands to the device without copying ----
// A transfer whose buffer lies wholly in an area of its device (a mapping of the device
// node) is submitted without usbfs allocating a buffer and copying the data. The pools'
// rules are written beside their fields (UsbfsHandle in usbfs_internal.h).
struct UsbfsArea;
// Reads the machine's usbfs memory limit (usbcore's usbfs_memory_mb, through the platform
// root; its default of 16 MiB when it cannot be read), of which the areas take a share.
void Usbfs_readMemoryLimit(void);
// A free area of at least size bytes of the device for a transfer of connection connId
// (0: the server), lent to the caller until Usbfs_giveBackArea, with *data at its start;
// NULL when none can be had (no device, the connection does not hold it (Usbfs_setHolder),
// the pools are full, the kernel refused a mapping a moment ago): the caller then uses its
// own memory.
UsbfsArea *Usbfs_takeArea(uint32_t address, uint16_t connId, uint32_t size, uint8_t **data);
// Ends the loan; call only once no URB points into the area any more (the transfer
// completed). NULL does nothing.
void Usbfs_giveBackArea(UsbfsArea *area);

// ---- who may use a device ----
// Lends the device to connection connId, or to none with 0: from then on a request of any
// other connection is refused at its submission (a transfer completes with -19, an
// operation returns -19) and never reaches the device; the server's own requests
// (connection id 0) always pass. Returns once every request admitted before the change
// has reached usbfs. A device that was never lent admits every request: the holder gate
// in front of the back end keeps clients off devices they have not bound.
void Usbfs_setHolder(uint32_t address, uint16_t connId);

// ---- device threads and removal ----
void Usbfs_attach(UsbDevice *device, const UsbfsAttachInfo *info);
// Undoes Usbfs_attach for a record that never entered the device table: closes both
// descriptors, drops the completion queue and removes a node the server made.
void Usbfs_detach(UsbDevice *device);
int Usbfs_startDeviceThreads(UsbDevice *device);
void Usbfs_removeDevice(uint32_t address);
void Usbfs_discardUrb(uint32_t address, struct usbdevfs_urb *urb, const char *reason);

// ---- device and endpoint operations ----
// connId is the connection that asks (0, the default: the server itself); -19 when it
// does not hold the device (Usbfs_setHolder).
int Usbfs_clearHalt(uint32_t address, uint32_t endpoint, uint16_t connId = 0);
int Usbfs_resetEndpoint(uint32_t address, uint32_t endpoint, uint16_t connId = 0);
int Usbfs_abortEndpoint(uint32_t address, uint32_t endpoint, uint16_t connId = 0);
int Usbfs_resetDevice(uint32_t address, uint16_t connId = 0);
int syncSetConfig(uint32_t address, int configuration, uint16_t connId = 0);
int Usbfs_setInterface(uint32_t address, uint32_t interface, uint32_t alternate, uint16_t connId = 0);
// Discards the device's URBs in flight and releases its interfaces.
void Usbfs_releaseDevice(uint32_t address);
int Usbfs_capture(uint32_t address, uint16_t connId);
// What a capture needs of the layer above, registered at its start: the reset goes through
// the device's worker, so it does not overtake what was queued for the device before it,
// and the client that asked is told in a text why it cannot have the device. Until one is
// registered the device is reset directly and no one is told.
struct UsbfsCaptureHooks {
    int (*resetDevice)(uint32_t address);
    void (*tellClient)(uint16_t connId, const char *text);
};
void Usbfs_setCaptureHooks(const UsbfsCaptureHooks *hooks);
// Tells the client that asked for a device, through the registered hook, why it cannot
// have it (the negative errno result in a text).
void Usbfs_tellCaptureFailure(uint16_t connId, int result);
void Usbfs_detachKernelDrivers(uint32_t address);
void Usbfs_passToKernel(uint32_t address, const char *devPath);

// ---- parent-hub requests ----
// Requests on the usbfs node of the device's parent hub (USBDEVFS_CONTROL, 2000 ms). A
// request's result is the number of bytes transferred, or -1 when it failed.
// The port's wPortStatus; 0 when no device has the address or the request failed. Without a
// hub node the status is made up from the device's speed. *requestResult receives the
// request's result, and only when a request was sent.
// connId is the connection that asks (0: the server); a connection that does not hold the
// device (Usbfs_setHolder) gets -19 and sends nothing.
uint16_t Usbfs_getPortStatus(uint32_t address, int *requestResult, uint16_t connId = 0);
// -19 when no device has the address, 0 when it has no hub node (nothing is sent), else the
// request's result.
int Usbfs_setPortPower(uint32_t address, bool on, uint16_t connId = 0);
// A request for a device's parent hub, as a client sent it.
struct HubRequestSetup {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
};
// The hub serves every device behind it, so a device's user may send it only: the port
// requests (GET_STATUS, CLEAR_FEATURE, SET_FEATURE but for PORT_TEST, GET_PORT_ERR_COUNT),
// which go to the device's own port (port, the low byte of wIndex) whatever port was named;
// CLEAR_TT_BUFFER naming the device's own USB address (busAddress; 0: unknown, refused),
// for its port's translator or the hub's single one (wIndex 1); and the reads of the hub's
// own status and descriptor, as sent. false: refused. true: allowed, with setup->wIndex
// what is sent.
bool Usbfs_allowHubRequest(HubRequestSetup *setup, uint8_t port, uint8_t busAddress);
// Whether the allow list refuses the request for the device at address (false when no
// device has the address: the request itself then gets -19).
bool Usbfs_refusesHubRequest(uint32_t address, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue);
// A hub request the allow list admits, with the results of Usbfs_setPortPower; any other
// is not sent and gets -EPERM (-1; once the device is found, with or without a hub node).
// IN requests (bit 7 of bmRequestType) read up to wLength bytes into inBuffer, others send
// wLength bytes of outData.
int Usbfs_hubPortRequest(uint32_t address, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                         uint16_t wLength, const void *outData, void *inBuffer, uint16_t connId = 0);
// Port power off, half a second, power on; returns 1 whatever the hub answered.
int Usbfs_powerCyclePort(uint32_t address);
