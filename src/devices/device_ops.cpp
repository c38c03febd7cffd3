#include "devices/bindings.h"
#include "devices/device_ops.h"
#include "devices/hooks.h"
#include "usb/usb_device.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

namespace {

DeviceOp *newOp(uint32_t address, uint32_t kind)
{
    DeviceOp *op = static_cast<DeviceOp *>(calloc(1, sizeof(DeviceOp)));
    if (!op)
        abort();
    op->address = address;
    op->kind = kind;
    return op;
}

void queueOp(DeviceOp *op)
{
    uint8_t queued = 0;
    op->queued = &queued;
    uint32_t address = op->address;
    DeviceManager_withDevice(address, UsbDevice_queueOpCb, op);
    if (!queued)
        DeviceOp_completeGone(op);
}

template <typename F> void withDevice(uint32_t address, F &&f)
{
    auto call = [](void *element, void *arg) { (*static_cast<F *>(arg))(*static_cast<UsbDevice *>(element)); };
    DeviceManager_withDevice(address, call, &f);
}

// When the device's worker is idle with nothing queued, records the op as being submitted
// by its requester and returns the list it is recorded in (the worker waits for that list
// to empty before anything later); NULL otherwise. The list lives until the device's
// removal has seen it empty, so the claim is released without another lookup.
SyncList *claimIdleWorker(DeviceOp *op)
{
    SyncList *claimed = nullptr;
    withDevice(op->address, [&](UsbDevice &device) {
        if (device.opQueue && device.submitting && device.opsPending == 0) {
            SyncList_append(device.submitting, op);
            claimed = device.submitting;
        }
    });
    return claimed;
}

int isOpCb(const void *element, const void *key)
{
    return element == key;
}

void releaseClaim(SyncList *submitting, DeviceOp *op)
{
    SyncList_removeIf(submitting, isOpCb, nullptr, op, nullptr);
}

int hookedOperation(const char *hook, const DeviceOp *op, int (*real)(uint32_t, uint32_t, uint16_t))
{
    switch (Hook_runForAddress(hook, op->address)) {
    case HOOK_DONE:
        return 1;
    case HOOK_FAILED:
        return -1;
    default:
        return real(op->address, op->endpoint, op->connId);
    }
}

int setConfiguration(const DeviceOp *op)
{
    int result = DeviceManager_performReset(op->address, op->connId);
    if (result != 0)
        return result;
    if (op->configuration == 0)
        return 0;
    result = syncSetConfig(op->address, op->configuration, op->connId);
    if (result != 0)
        return result;
    for (uint32_t i = 0; i < op->interfaceCount; i++) {
        result = Usbfs_setInterface(op->address, i, op->altSettings[i], op->connId);
        if (result != 0)
            return result;
    }
    return 0;
}

void perform(DeviceOp *op)
{
    switch (op->kind) {
    case OP_CLEAR_HALT:
        op->done(hookedOperation("onClearHalt", op, Usbfs_clearHalt), op->context);
        break;
    case OP_ABORT_ENDPOINT:
        op->done(Usbfs_abortEndpoint(op->address, op->endpoint, op->connId), op->context);
        break;
    case OP_RESET_ENDPOINT:
        op->done(hookedOperation("onResetEp", op, Usbfs_resetEndpoint), op->context);
        break;
    case OP_RESET_DEVICE:
        op->done(DeviceManager_performReset(op->address, op->connId), op->context);
        break;
    case OP_SET_CONFIGURATION:
        op->done(setConfiguration(op), op->context);
        break;
    case OP_TRANSFER:
        Usbfs_submitBulk(op->address, (uint8_t)(op->endpoint & 0xff), (uint8_t)op->clientFlags, op->urbType,
                         op->length, op->outData, op->inBuffer, op->context, op->connId, op->transferDone);
        break;
    default:
        break;
    }
}

struct ResetWaiter {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    int result = 0;
};

void ResetWaiter_completeCb(int result, void *context)
{
    ResetWaiter *waiter = static_cast<ResetWaiter *>(context);
    std::lock_guard<std::mutex> lock(waiter->mutex);
    waiter->result = result;
    waiter->done = true;
    waiter->condition.notify_one();
}

}

namespace {

// Queues one of the three endpoint operations.
void queueEndpointOp(uint32_t address, uint32_t kind, uint32_t endpoint, OpCompletion done, void *context,
                     uint16_t connId)
{
    DeviceOp *op = newOp(address, kind);
    op->endpoint = endpoint;
    op->done = done;
    op->context = context;
    op->connId = connId;
    queueOp(op);
}

} // namespace

void DeviceManager_clearHalt(uint32_t address, uint32_t endpoint, OpCompletion done, void *context, uint16_t connId)
{
    queueEndpointOp(address, OP_CLEAR_HALT, endpoint, done, context, connId);
}

void DeviceManager_abortEndpoint(uint32_t address, uint32_t endpoint, OpCompletion done, void *context,
                                 uint16_t connId)
{
    queueEndpointOp(address, OP_ABORT_ENDPOINT, endpoint, done, context, connId);
}

void DeviceManager_resetEndpoint(uint32_t address, uint32_t endpoint, OpCompletion done, void *context,
                                 uint16_t connId)
{
    queueEndpointOp(address, OP_RESET_ENDPOINT, endpoint, done, context, connId);
}

void DeviceManager_reset(uint32_t address, OpCompletion done, void *context, uint16_t connId)
{
    DeviceOp *op = newOp(address, OP_RESET_DEVICE);
    op->done = done;
    op->context = context;
    op->connId = connId;
    queueOp(op);
}

void DeviceManager_setConfiguration(uint32_t address, uint8_t configuration, uint8_t interfaceCount,
                                    const uint8_t *altSettings, OpCompletion done, void *context, uint16_t connId)
{
    DeviceOp *op = newOp(address, OP_SET_CONFIGURATION);
    op->configuration = configuration;
    op->interfaceCount = interfaceCount < (uint8_t)DEVICE_OP_MAX_ALT_SETTINGS ? interfaceCount : (uint8_t)DEVICE_OP_MAX_ALT_SETTINGS;
    if (altSettings)
        memcpy(op->altSettings, altSettings, op->interfaceCount);
    else
        op->interfaceCount = 0;
    op->done = done;
    op->context = context;
    op->connId = connId;
    queueOp(op);
}

// A transfer is submitted on the requester's thread when the device's worker has nothing
// queued or running; that saves the hand-over to the worker and back on every request of
// a client that streams. Otherwise it is queued behind what is there.
void DeviceManager_submitTransfer(uint32_t address, uint8_t endpoint, uint8_t clientFlags, uint8_t urbType,
                                  uint32_t length, const void *outData, void *inBuffer, void *context,
                                  uint16_t connId, TransferCompletion done)
{
    // The record lives on this stack while the transfer is submitted here; only a queued
    // one needs a copy on the heap.
    DeviceOp op = {};
    op.address = address;
    op.kind = OP_TRANSFER;
    op.endpoint = endpoint;
    op.clientFlags = clientFlags;
    op.urbType = urbType;
    op.length = length;
    op.outData = outData;
    op.inBuffer = inBuffer;
    op.context = context;
    op.connId = connId;
    op.transferDone = done;
    if (SyncList *submitting = claimIdleWorker(&op)) {
        perform(&op);
        releaseClaim(submitting, &op);
        return;
    }
    DeviceOp *queued = newOp(address, OP_TRANSFER);
    *queued = op;
    queueOp(queued);
}

void DeviceManager_dropQueuedOps(uint32_t address, uint16_t connId)
{
    SyncList *taken = SyncList_create();
    DeviceManager_takeQueuedOps(address, connId, taken);
    while (SyncList_count(taken) > 0)
        DeviceOp_completeGone(static_cast<DeviceOp *>(SyncList_popFront(taken)));
    SyncList_destroy(taken);
}

int DeviceManager_performReset(uint32_t address, uint16_t connId)
{
    switch (Hook_runForAddress("onReset", address)) {
    case HOOK_DONE:
        return 1;
    case HOOK_FAILED:
        return -1;
    default:
        return Usbfs_resetDevice(address, connId);
    }
}

int DeviceManager_resetSync(uint32_t address)
{
    ResetWaiter waiter;
    // Queued without the waiter's mutex: a completion that runs at once on this thread
    // (no thread could be made for it) takes that mutex itself. The done flag, read under
    // the mutex, keeps an early completion from being missed.
    DeviceManager_reset(address, ResetWaiter_completeCb, &waiter, 0);
    std::unique_lock<std::mutex> lock(waiter.mutex);
    waiter.condition.wait(lock, [&waiter] { return waiter.done; });
    return waiter.result;
}

void *deviceWorkerThread(void *arg)
{
    DeviceWorkerArgs *args = static_cast<DeviceWorkerArgs *>(arg);
    uint32_t address = args->address;
    for (;;) {
        DeviceOp *op = static_cast<DeviceOp *>(SyncList_popFront(args->queue));
        if (!op)
            break;
        // A transfer its requester is submitting right now goes first.
        SyncList_waitEmpty(args->submitting);
        // A request whose connection has lost the device since it asked fails. The unbind
        // took away what was queued then, but a completion may have queued more since.
        if (op->connId != 0 && DeviceManager_getHolder(address) != op->connId) {
            DeviceOp_completeGone(op);
        } else {
            perform(op);
            free(op);
        }
        withDevice(address, [](UsbDevice &device) {
            if (device.opsPending > 0)
                device.opsPending--;
        });
    }
    free(args);
    return nullptr;
}
