// The per-device operation queue and its worker: endpoint and device operations and bulk
// and interrupt transfers are performed one at a time, in queue order, on the device's
// own worker thread. A transfer that finds the worker idle with nothing queued is
// submitted on its requester's thread instead, still ahead of anything queued after it.
// A request for an address no device has is completed with -19 on a short-lived thread
// of its own; every completion runs exactly once.
#pragma once

#include "runtime/sync_list.h"
#include "usb/usbfs.h"

#include <cstdint>

typedef void (*OpCompletion)(int result, void *context);

enum {
    OP_CLEAR_HALT = 0,
    OP_ABORT_ENDPOINT = 1,
    OP_RESET_ENDPOINT = 2,
    OP_RESET_DEVICE = 3,
    OP_SET_CONFIGURATION = 4,
    OP_TRANSFER = 5,
};

// At most this many alternate settings are carried by a set-configuration operation.
enum { DEVICE_OP_MAX_ALT_SETTINGS = 16 };

struct DeviceOp {
    uint32_t address;
    uint32_t endpoint;
    OpCompletion done;
    void *context;
    uint8_t configuration;
    uint8_t interfaceCount;
    uint8_t altSettings[DEVICE_OP_MAX_ALT_SETTINGS];
    uint32_t kind;
    uint8_t *queued;
    uint32_t clientFlags;
    uint8_t urbType;
    uint32_t length;
    const void *outData;
    void *inBuffer;
    uint16_t connId;
    TransferCompletion transferDone;
};

// connId is the connection that asks, 0 the server itself. An operation of a connection
// that no longer holds the device when the worker comes to it is completed with -ENODEV
// instead of being performed.
void DeviceManager_clearHalt(uint32_t address, uint32_t endpoint, OpCompletion done, void *context, uint16_t connId);
void DeviceManager_abortEndpoint(uint32_t address, uint32_t endpoint, OpCompletion done, void *context,
                                 uint16_t connId);
void DeviceManager_resetEndpoint(uint32_t address, uint32_t endpoint, OpCompletion done, void *context,
                                 uint16_t connId);
void DeviceManager_reset(uint32_t address, OpCompletion done, void *context, uint16_t connId);
// Only the first 16 alternate settings are used; they are copied into the operation.
void DeviceManager_setConfiguration(uint32_t address, uint8_t configuration, uint8_t interfaceCount,
                                    const uint8_t *altSettings, OpCompletion done, void *context, uint16_t connId);
void DeviceManager_submitTransfer(uint32_t address, uint8_t endpoint, uint8_t clientFlags, uint8_t urbType,
                                  uint32_t length, const void *outData, void *inBuffer, void *context,
                                  uint16_t connId, TransferCompletion done);

// Requests on the device's parent-hub port. Each runs on a detached thread of its own,
// which calls the completion once and frees the job; none waits for the device's queue.
// Port power and hub requests complete with -19 when no device has the address, 0 when
// it has no hub node, else the request's result (IN data is then in inBuffer). The
// port status completes with the request's result, or -19 when no request was made
// (with *statusOut made up from the device's speed when it has no hub node). connId is
// the connection that asks (0: the server); one that no longer holds the device when its
// request is made gets -19 and sends nothing.
void DeviceManager_setPortPower(uint32_t address, uint8_t on, OpCompletion done, void *context, uint16_t connId = 0);
void DeviceManager_hubRequest(uint32_t address, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                              uint16_t wIndex, uint16_t wLength, const void *outData, void *inBuffer,
                              OpCompletion done, void *context, uint16_t connId = 0);
void DeviceManager_getPortStatus(uint32_t address, uint16_t *statusOut, OpCompletion done, void *context,
                                 uint16_t connId = 0);

// A connection that lost the device (unbind, kick, its removal) must not reach it with a
// transfer or operation that still waits in the device's queue: these are completed with
// -ENODEV, off the caller's thread, instead of being performed for whoever holds the
// device next. Call it once the holder gate refuses the connection, so that no new one
// can be queued.
void DeviceManager_dropQueuedOps(uint32_t address, uint16_t connId);

// Queues a device reset and blocks until it completed; never call it on the device's worker.
int DeviceManager_resetSync(uint32_t address);
// The reset of a reset or set-configuration operation, asked for by connection connId (0:
// the server).
int DeviceManager_performReset(uint32_t address, uint16_t connId = 0);

// What a device's worker is started with: a heap record it frees when it ends. The two
// lists are the record's own; they live until the worker has been joined.
struct DeviceWorkerArgs {
    uint32_t address;
    SyncList *queue;
    SyncList *submitting;
};
void *deviceWorkerThread(void *arg);
// Operations that no device takes are completed with -ENODEV and freed on one long-lived
// thread with its own queue, so a flood of requests for absent addresses costs no
// threads. The device manager starts it first and stops it last; while it is stopped an
// operation is completed on a short-lived thread of its own (inline only when no thread
// can be made). Never on the caller's thread otherwise.
void DeviceOp_startGoneCompletions(void);
void DeviceOp_stopGoneCompletions(void);
void DeviceOp_completeGone(DeviceOp *op);

// The device's operation queue, kept in its table record (op_queue.cpp).
void UsbDevice_queueOpCb(void *element, void *arg);
void UsbDevice_queueStopCb(void *element, void *arg);
// Destroys the operation queue. Operations still in it (queued behind the stop element)
// are moved to the SyncList given as argument, so that the caller completes them. No
// requester claims the idle worker after this.
void UsbDevice_destroyOpQueueCb(void *element, void *arg);
// Takes the list of the transfer its requester submits out of the record (into the
// SyncList * given as argument); the caller waits for it to empty, outside the table's
// mutex, and destroys it.
void UsbDevice_takeSubmittingCb(void *element, void *arg);
// Moves the transfers and operations that connection connId queued for the device, and
// that its worker has not taken yet, into out, in queue order.
void DeviceManager_takeQueuedOps(uint32_t address, uint16_t connId, SyncList *out);

