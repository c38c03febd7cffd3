// Guarded usbfs descriptors and the request and chunk records.
#include "usb/usb_device.h"
#include "usb/usbfs_internal.h"
#include "usb/usbfs_kernel.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <new>
#include <unistd.h>

UsbfsHandle::UsbfsHandle()
    : requests(sizeof(UsbRequest), USBFS_SPARE_REQUESTS), chunks(sizeof(UrbChunk), USBFS_SPARE_CHUNKS)
{
}

UsbfsHandle *UsbfsHandle_new(int fd)
{
    UsbfsHandle *handle = new UsbfsHandle();
    handle->fd = fd;
    handle->closed = fd < 0;
    return handle;
}

void UsbfsHandle_retain(UsbfsHandle *handle)
{
    handle->refs.fetch_add(1, std::memory_order_relaxed);
}

// When the last reference goes, the descriptor is closed, the areas are dropped and the reaper's
// wake descriptor is closed before the handle is deleted. Every pooled request and chunk and every
// lent area holds a reference, so the handle outlives them all. acq_rel makes the other holders'
// writes visible to the thread that deletes.
void UsbfsHandle_release(UsbfsHandle *handle)
{
    if (handle && handle->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        UsbfsHandle_close(handle);
        if (handle->reaperWake >= 0)
            close(handle->reaperWake.load());
        delete handle;
    }
}

// submissionsStopped is set even when the descriptor was closed already, and the descriptor is
// closed only once. dropAreas with closing set then stops any new area from being counted or kept.
void UsbfsHandle_close(UsbfsHandle *handle)
{
    {
        std::unique_lock<std::shared_mutex> lock(handle->lock);
        handle->submissionsStopped = true;
        if (!handle->closed) {
            UsbfsKernel_close(handle->fd);
            handle->closed = true;
            handle->fd = -1;
        }
    }
    // The file stays open while one of its areas is mapped: each goes as soon as it is free.
    UsbfsHandle_dropAreas(handle, true);
}

// Unlike UsbfsHandle_close, this stops new submissions but leaves the descriptor open for what is
// still in flight.
void UsbfsHandle_stopSubmissions(UsbfsHandle *handle)
{
    std::unique_lock<std::shared_mutex> lock(handle->lock);
    handle->submissionsStopped = true;
}

void UsbfsHandle_setHolder(UsbfsHandle *handle, int32_t holder)
{
    bool changed;
    {
        // The exclusive lock waits for every ioctl that runs under the shared one: a request
        // that was admitted before the change has reached usbfs when this returns.
        std::unique_lock<std::shared_mutex> lock(handle->lock);
        // Setting the same holder again counts as no change, so that holder's areas stay mapped.
        changed = handle->holder != holder;
        handle->holder = holder;
    }
    // Unlocked: areaLock is never taken with the lock held exclusively.
    if (changed)
        UsbfsHandle_dropAreas(handle, false);
}

// The chunk goes at the head of a doubly linked list under inflightLock. urb->usercontext must be
// the chunk, which UrbChunk_new sets.
void UsbfsHandle_linkInflight(UsbfsHandle *handle, struct usbdevfs_urb *urb)
{
    UrbChunk *chunk = static_cast<UrbChunk *>(urb->usercontext);
    std::lock_guard<std::mutex> lock(handle->inflightLock);
    chunk->handle = handle;
    chunk->inflightPrev = nullptr;
    chunk->inflightNext = handle->inflight;
    if (handle->inflight)
        handle->inflight->inflightPrev = chunk;
    handle->inflight = chunk;
    handle->inflightCount++;
}

void UsbfsHandle_unlinkInflight(struct usbdevfs_urb *urb)
{
    UrbChunk *chunk = static_cast<UrbChunk *>(urb->usercontext);
    UsbfsHandle *handle = chunk->handle;
    // A chunk that was never linked, or was unlinked already (handle is reset to nullptr below),
    // is left alone, so a second unlink does nothing.
    if (!handle)
        return;
    std::lock_guard<std::mutex> lock(handle->inflightLock);
    if (chunk->inflightPrev)
        chunk->inflightPrev->inflightNext = chunk->inflightNext;
    else
        handle->inflight = chunk->inflightNext;
    if (chunk->inflightNext)
        chunk->inflightNext->inflightPrev = chunk->inflightPrev;
    chunk->inflightPrev = nullptr;
    chunk->inflightNext = nullptr;
    chunk->handle = nullptr;
    handle->inflightCount--;
}

uint32_t UsbfsHandle_countInflight(UsbfsHandle *handle, const uint8_t *endpoint)
{
    std::lock_guard<std::mutex> lock(handle->inflightLock);
    // With no endpoint the kept count is returned without a walk; otherwise the list is walked and
    // matching endpoints are counted.
    if (!endpoint)
        return handle->inflightCount;
    uint32_t count = 0;
    for (UrbChunk *chunk = handle->inflight; chunk; chunk = chunk->inflightNext)
        if (chunk->urb.endpoint == *endpoint)
            count++;
    return count;
}

void UsbfsHandle_collectInflight(UsbfsHandle *handle, const uint8_t *endpoint,
                                 std::vector<struct usbdevfs_urb *> *out)
{
    std::lock_guard<std::mutex> lock(handle->inflightLock);
    for (UrbChunk *chunk = handle->inflight; chunk; chunk = chunk->inflightNext) {
        if (endpoint && chunk->urb.endpoint != *endpoint)
            continue;
        // Each collected URB is pinned while inflightLock is held. A completion that unlinks and
        // unpins it meanwhile then cannot free the chunk, and the caller must unpin every URB in
        // out.
        Usbfs_pinUrb(&chunk->urb);
        out->push_back(&chunk->urb);
    }
}

namespace {

void retainHandleCb(void *element, void *arg)
{
    // This runs inside DeviceManager_withDevice, so the reference is taken while the device is
    // looked up. It writes nullptr when the device has no handle.
    UsbfsHandle *handle = static_cast<UsbDevice *>(element)->usbfs;
    if (handle)
        UsbfsHandle_retain(handle);
    *static_cast<UsbfsHandle **>(arg) = handle;
}

}

// Returns a retained handle or nullptr; each non-null result needs one UsbfsHandle_release.
UsbfsHandle *Usbfs_acquire(uint32_t address)
{
    UsbfsHandle *handle = nullptr;
    DeviceManager_withDevice(address, retainHandleCb, &handle);
    return handle;
}

void Usbfs_setHolder(uint32_t address, uint16_t connId)
{
    // Both descriptors: the device's own, and its parent hub's for the port requests.
    UsbfsHandle *handles[2] = {};
    auto retainBoth = [](void *element, void *arg) {
        UsbDevice *device = static_cast<UsbDevice *>(element);
        UsbfsHandle **out = static_cast<UsbfsHandle **>(arg);
        out[0] = device->usbfs;
        out[1] = device->hubUsbfs;
        for (int i = 0; i < 2; i++)
            if (out[i])
                UsbfsHandle_retain(out[i]);
    };
    // Both handles are retained inside the callback, but setHolder runs after it returns, because
    // its exclusive lock waits for every ioctl running under the shared one.
    DeviceManager_withDevice(address, retainBoth, handles);
    for (UsbfsHandle *handle : handles) {
        if (!handle)
            continue;
        UsbfsHandle_setHolder(handle, connId);
        UsbfsHandle_release(handle);
    }
}

void Usbfs_attach(UsbDevice *device, const UsbfsAttachInfo *info)
{
    device->fd = info->fd;
    device->hubFd = info->hubFd;
    device->nodeCreated = info->nodeCreated;
    snprintf(device->nodePath, sizeof device->nodePath, "%s", info->nodePath);
    device->usbfs = UsbfsHandle_new(info->fd);
    // A hub handle exists only when the hub's descriptor was opened; otherwise hubUsbfs stays
    // nullptr.
    device->hubUsbfs = info->hubFd >= 0 ? UsbfsHandle_new(info->hubFd) : nullptr;
    device->completionQueue = SyncList_create();
}

void Usbfs_detach(UsbDevice *device)
{
    for (UsbfsHandle **handle : {&device->usbfs, &device->hubUsbfs}) {
        if (*handle) {
            // Closing before releasing shuts the descriptor now, even while pooled records or lent
            // areas keep the handle itself alive.
            UsbfsHandle_close(*handle);
            UsbfsHandle_release(*handle);
            *handle = nullptr;
        }
    }
    device->fd = -1;
    device->hubFd = -1;
    if (device->completionQueue) {
        SyncList_destroy(device->completionQueue);
        device->completionQueue = nullptr;
    }
    // The node is unlinked only when this server created it.
    if (device->nodeCreated && device->nodePath[0])
        unlink(device->nodePath);
    device->nodeCreated = 0;
}

UsbRequest *UsbRequest_new(UsbfsHandle *handle, uint32_t address, void *context, uint16_t connId, bool isOut,
                           TransferCompletion done)
{
    UsbRequest *request;
    // With a handle, the record comes from its pool and keeps a reference until
    // UsbRequest_complete gives it back. Without one, it is allocated with new and deleted there.
    if (handle) {
        request = new (RecordPool_take(&handle->requests)) UsbRequest();
        UsbfsHandle_retain(handle);
        request->home = handle;
    } else {
        request = new UsbRequest();
    }
    request->address = address;
    request->completion = done;
    request->transfer.context = context;
    request->transfer.connId = connId;
    request->transfer.isOut = isOut ? 1 : 0;
    return request;
}

void UsbRequest_complete(UsbRequest *request)
{
    // The record is let go before the completion runs: the reply it sends may bring the
    // client's next transfer at once, which then finds the record free.
    TransferCompletion done = request->completion;
    const UsbTransfer &transfer = request->transfer;
    // The fields are copied out first because the destructor and the return to the pool end the
    // record before done runs.
    void *context = transfer.context;
    int32_t status = transfer.status.load();
    int32_t actualLength = transfer.actualLength.load();
    int32_t errorCount = transfer.errorCount.load();
    uint16_t connId = transfer.connId;
    if (UsbfsHandle *home = request->home) {
        request->~UsbRequest();
        RecordPool_give(&home->requests, request);
        UsbfsHandle_release(home);
    } else {
        delete request;
    }
    if (done)
        done(context, status, actualLength, errorCount, 0, connId);
}

UrbChunk *UrbChunk_new(UsbfsHandle *handle, uint32_t isoPackets)
{
    UrbChunk *chunk;
    // Only chunks without iso packets fit the pool's fixed size. An iso chunk is malloc'd with
    // room for its packet descriptors after it, and those descriptors are zeroed.
    if (isoPackets == 0 && handle) {
        chunk = new (RecordPool_take(&handle->chunks)) UrbChunk();
        UsbfsHandle_retain(handle);
        chunk->home = handle;
    } else {
        void *block = malloc(sizeof(UrbChunk) + (size_t)isoPackets * sizeof(struct usbdevfs_iso_packet_desc));
        if (!block)
            abort();
        chunk = new (block) UrbChunk();
        memset(chunk->urb.iso_frame_desc, 0, (size_t)isoPackets * sizeof(struct usbdevfs_iso_packet_desc));
    }
    // Every URB function finds its record through this back pointer.
    chunk->urb.usercontext = chunk;
    return chunk;
}

bool UsbRequest_drop(UsbRequest *request)
{
    // Returns true only for the drop that takes pending from 1 to 0. With pending 2, the first
    // drop returns false and the second returns true.
    return request->pending.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void Usbfs_freeUrb(struct usbdevfs_urb *urb)
{
    if (!urb)
        return;
    UrbChunk *chunk = static_cast<UrbChunk *>(urb->usercontext);
    // The watchdog lives in the chunk, so it is stopped before the unpin that may free it.
    if (chunk && chunk->watchdogStarted) {
        Watchdog_stop(&chunk->watchdog);
        chunk->watchdogStarted = false;
    }
    Usbfs_unpinUrb(urb);
}

void Usbfs_pinUrb(struct usbdevfs_urb *urb)
{
    static_cast<UrbChunk *>(urb->usercontext)->refs.fetch_add(1, std::memory_order_relaxed);
}

void Usbfs_unpinUrb(struct usbdevfs_urb *urb)
{
    UrbChunk *chunk = static_cast<UrbChunk *>(urb->usercontext);
    if (chunk && chunk->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // A control URB's buffer is freed together with its chunk; the buffers of other URB types are
    // not freed here.
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL)
        free(urb->buffer);
    UsbfsHandle *home = chunk->home;
    chunk->~UrbChunk();
    // A malloc'd chunk is freed. A pooled one goes back to its handle's pool, and then the
    // reference it held is dropped.
    if (!home) {
        free(chunk);
        return;
    }
    RecordPool_give(&home->chunks, chunk);
    UsbfsHandle_release(home);
}
