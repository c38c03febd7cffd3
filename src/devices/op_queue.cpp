// The device's operation queue in its table record: queueing, the stop element, the
// queue's end with the device, and taking out what a connection queued.
#include "devices/device_ops.h"
#include "runtime/log.h"
#include "usb/usb_device.h"

#include <cstdlib>

namespace {

UsbDevice *asDevice(void *element)
{
    return static_cast<UsbDevice *>(element);
}

// Matches an operation whose connection id equals the uint16_t key; the null stop element never
// matches, so taking out a connection's operations leaves the stop queued.
int isOpOfCb(const void *element, const void *key)
{
    const DeviceOp *op = static_cast<const DeviceOp *>(element);
    return op && op->connId == *static_cast<const uint16_t *>(key) ? 1 : 0;
}

} // namespace

// Once the queue is gone the operation is neither flagged as queued nor counted; otherwise the
// flag and the pending count are set before the append.
void UsbDevice_queueOpCb(void *element, void *arg)
{
    SyncList *queue = asDevice(element)->opQueue;
    if (!queue)
        return;
    DeviceOp *op = static_cast<DeviceOp *>(arg);
    *op->queued = 1;
    asDevice(element)->opsPending++;
    SyncList_append(queue, op);
}

// The stop is a null element appended behind whatever is queued already; nothing is appended once
// the queue is gone.
void UsbDevice_queueStopCb(void *element, void *)
{
    if (asDevice(element)->opQueue)
        SyncList_append(asDevice(element)->opQueue, nullptr);
}

namespace {

// With a destination list the element moves there, without one it is freed; a null element, the
// stop, is dropped either way.
void moveOpCb(void *element, void *arg)
{
    if (element && arg)
        SyncList_append(static_cast<SyncList *>(arg), element);
    else if (element)
        free(element);
}

}

void UsbDevice_destroyOpQueueCb(void *element, void *arg)
{
    UsbDevice *device = asDevice(element);
    if (!device->opQueue)
        return;
    if (SyncList_count(device->opQueue) > 0)
        Log_print(4, "Warning, device being removed with ops outstanding");
    // Leftover operations move into arg's list, or are freed when arg is null; the null pointer
    // left afterwards makes later queueing calls return at once.
    SyncList_clear(device->opQueue, moveOpCb, arg);
    SyncList_destroy(device->opQueue);
    device->opQueue = nullptr;
    device->opsPending = 0;
}

void UsbDevice_takeSubmittingCb(void *element, void *arg)
{
    UsbDevice *device = asDevice(element);
    *static_cast<SyncList **>(arg) = device->submitting;
    device->submitting = nullptr;
}

void DeviceManager_takeQueuedOps(uint32_t address, uint16_t connId, SyncList *out)
{
    struct Takeout {
        uint16_t connId;
        SyncList *out;
    } takeout = {connId, out};
    // The queue is an inner list of the record, so it is taken under the table's mutex.
    DeviceManager_withDevice(address, [](void *element, void *arg) {
                         auto *t = static_cast<Takeout *>(arg);
                         UsbDevice *device = asDevice(element);
                         if (SyncList *queue = device->opQueue) {
                             uint32_t before = SyncList_count(queue);
                             SyncList_removeIf(queue, isOpOfCb, moveOpCb, &t->connId, t->out);
                             // Taken is the drop in count, e.g. 5 before and 3 after gives 2; the
                             // pending count falls by it but stops at zero, so 1 pending with 2
                             // taken leaves 0.
                             uint32_t taken = before - SyncList_count(queue);
                             device->opsPending = device->opsPending > taken ? device->opsPending - taken : 0;
                         }
                     }, &takeout);
}

