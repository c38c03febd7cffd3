// URB reaping, the per-device reaper and deferred-completion threads, single-URB
// discards, and the back-end side of a device's removal.
#include "usb/usb_device.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "usb/usbfs_internal.h"
#include "usb/usbfs_kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Pauses of a device's removal between discarding its URBs and stopping its reaper: one,
// and a second when URBs are still in flight after the first.
enum { DISCARD_GRACE_MS = 100, DISCARD_EXTRA_GRACE_MS = 250 };

// How long a reaper without a wake-up descriptor sleeps in poll at most: it bounds how
// long a stop request waits for it. A reaper with one sleeps until a URB finishes, it is
// woken, or an area is due to be unmapped, so an idle device costs no wake-ups.
enum { REAPER_POLL_MS = 1000 };

std::atomic<const CompletionRun *> completionRun{nullptr};

void queueCompletionCb(void *element, void *arg)
{
    UsbDevice *device = static_cast<UsbDevice *>(element);
    void **pair = static_cast<void **>(arg);
    if (device->completionQueue) {
        SyncList_append(device->completionQueue, pair[0]);
        pair[1] = device;
    }
}

void getCompletionQueueCb(void *element, void *arg)
{
    *static_cast<SyncList **>(arg) = static_cast<UsbDevice *>(element)->completionQueue;
}

void takeCompletionQueueCb(void *element, void *arg)
{
    UsbDevice *device = static_cast<UsbDevice *>(element);
    *static_cast<SyncList **>(arg) = device->completionQueue;
    device->completionQueue = nullptr;
}

void takeThreadsCb(void *element, void *arg)
{
    UsbDevice *device = static_cast<UsbDevice *>(element);
    pthread_t *threads = static_cast<pthread_t *>(arg);
    threads[0] = device->reaperThread;
    threads[1] = device->completionThread;
}

struct Descriptors {
    UsbfsHandle *usbfs;
    UsbfsHandle *hub;
    uint8_t nodeCreated;
    char nodePath[255];
};

void takeDescriptorsCb(void *element, void *arg)
{
    UsbDevice *device = static_cast<UsbDevice *>(element);
    Descriptors *out = static_cast<Descriptors *>(arg);
    out->usbfs = device->usbfs;
    out->hub = device->hubUsbfs;
    out->nodeCreated = device->nodeCreated;
    memcpy(out->nodePath, device->nodePath, sizeof out->nodePath);
    device->usbfs = nullptr;
    device->hubUsbfs = nullptr;
    device->fd = -1;
    device->hubFd = -1;
}

// A reaped URB's request lets go of the chunk; the last holder completes it here.
void finishChunk(struct usbdevfs_urb *urb)
{
    UrbChunk *chunk = static_cast<UrbChunk *>(urb->usercontext);
    UsbRequest *request = chunk->request;
    UsbfsHandle_unlinkInflight(urb);
    Usbfs_freeUrb(urb);
    if (UsbRequest_drop(request))
        UsbRequest_complete(request);
}

// What one reap tells the reaper to do next.
enum ReapOutcome {
    REAP_TAKEN, // a URB was reaped and handled
    REAP_EMPTY, // nothing is finished (EAGAIN): poll again
    REAP_END,   // the device is gone (ENODEV, quietly) or reaping failed (logged): end
};

ReapOutcome reapOne(UsbfsHandle *handle)
{
    struct usbdevfs_urb *urb = nullptr;
    int result = UsbfsHandle_call(handle, [&urb](int fd) { return UsbfsKernel_reapUrbNdelay(fd, &urb); });
    if (result < 0) {
        int error = errno;
        if (error == EAGAIN)
            return REAP_EMPTY;
        if (error != ENODEV)
            Log_print(LOG_ERR, "Error %d reaping device URB , %s", error, strerror(error));
        return REAP_END;
    }
    if (!urb)
        return REAP_EMPTY;
    if (urb->type == USBDEVFS_URB_TYPE_INTERRUPT || urb->type == USBDEVFS_URB_TYPE_BULK)
        Usbfs_completeBulk(urb);
    else
        Usbfs_completeControlIso(urb);
    return REAP_TAKEN;
}

void *urbReaperThread(void *arg)
{
    // The device's handle, retained for this thread by its starter: the thread looks
    // nothing up in the device table.
    UsbfsHandle *handle = static_cast<UsbfsHandle *>(arg);
    ReapOutcome outcome = REAP_EMPTY;
    while (handle && outcome != REAP_END && !handle->reaperStop.load(std::memory_order_acquire)) {
        int wake = handle->reaperWake.load(std::memory_order_relaxed);
        int limit = UsbfsHandle_unmapIdleAreas(handle);
        if (wake < 0 && (limit < 0 || limit > REAPER_POLL_MS))
            limit = REAPER_POLL_MS;
        // The descriptors are closed only after this thread has been joined.
        int ready = UsbfsKernel_poll(handle->fd, wake, limit);
        if (ready < 0) {
            int error = errno;
            if (error != EINTR)
                Log_print(LOG_ERR, "Error %d polling USB device file descriptor, %s", error, strerror(error));
            continue;
        }
        if (ready == 0)
            continue;
        // Every URB the kernel has finished is taken before the next poll: transfers that
        // ended together cost one wake-up, not one each, and their replies can leave together.
        const CompletionRun *run = completionRun.load(std::memory_order_acquire);
        if (run)
            run->begin();
        // Once nothing is in flight there is nothing left to reap: the reaper goes back to
        // poll without the empty reap that would only say so (with one transfer in flight,
        // that is one system call in four). A URB submitted meanwhile wakes the poll.
        do
            outcome = reapOne(handle);
        while (outcome == REAP_TAKEN && UsbfsHandle_countInflight(handle, nullptr) > 0);
        if (run)
            run->end();
    }
    UsbfsHandle_release(handle);
    return nullptr;
}

struct DeferredArgs {
    uint32_t address;
    SyncList *queue;
};

void *deferredCompletionThread(void *arg)
{
    DeferredArgs *args = static_cast<DeferredArgs *>(arg);
    // The queue outlives this thread: removal takes it out of the record, stops and joins
    // this thread and only then destroys it.
    for (;;) {
        UsbRequest *request = static_cast<UsbRequest *>(SyncList_popFront(args->queue));
        if (!request)
            break;
        // Queued requests have no chunk in flight any more.
        UsbRequest_complete(request);
    }
    free(args);
    return nullptr;
}

struct ThreadHandles {
    pthread_t reaper;
    pthread_t completion;
    uint8_t hasReaper;
    uint8_t hasCompletion;
};

void setThreadsCb(void *element, void *arg)
{
    UsbDevice *device = static_cast<UsbDevice *>(element);
    ThreadHandles *handles = static_cast<ThreadHandles *>(arg);
    if (handles->hasReaper)
        device->reaperThread = handles->reaper;
    if (handles->hasCompletion)
        device->completionThread = handles->completion;
}


}

void UsbfsHandle_wakeReaper(UsbfsHandle *handle)
{
    int wake = handle->reaperWake.load(std::memory_order_acquire);
    if (wake >= 0 && eventfd_write(wake, 1) < 0)
        Log_print(LOG_ERR, "Error %d waking a URB reaper, %s", errno, strerror(errno));
}

void Usbfs_setCompletionRun(const CompletionRun *run)
{
    completionRun.store(run, std::memory_order_release);
}

void Usbfs_completeBulk(struct usbdevfs_urb *urb)
{
    UrbChunk *chunk = static_cast<UrbChunk *>(urb->usercontext);
    UsbTransfer &transfer = chunk->request->transfer;
    bool in = (urb->endpoint & 0x80) != 0;
    bool stored = false;
    // On an IN endpoint a short chunk and the continuation chunks the kernel cancels
    // behind it end the transfer normally. A cancelled chunk with no short one before it
    // was discarded (abort, control timeout, removal): that is a failure.
    bool endsNormally = in && (urb->status == -EREMOTEIO || (urb->status == -ECONNRESET && transfer.endedShort));
    if (in && urb->status == -EREMOTEIO)
        transfer.endedShort = true;
    if (urb->status < 0 && !endsNormally) {
        transfer.status = urb->status;
        stored = true;
    }
    if (!stored)
        transfer.actualLength += urb->actual_length;
    finishChunk(urb);
}

void Usbfs_completeControlIso(struct usbdevfs_urb *urb)
{
    UrbChunk *chunk = static_cast<UrbChunk *>(urb->usercontext);
    UsbTransfer &transfer = chunk->request->transfer;
    bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL;
    if (control && chunk->watchdogStarted) {
        Watchdog_stop(&chunk->watchdog);
        chunk->watchdogStarted = false;
    }
    if (urb->status < 0)
        transfer.status = urb->status;
    transfer.errorCount = (int16_t)(transfer.errorCount.load() + (int16_t)urb->error_count);
    if (control && !transfer.isOut && transfer.inBuffer && urb->buffer_length > 8)
        memcpy(static_cast<uint8_t *>(transfer.inBuffer) + chunk->offset, static_cast<uint8_t *>(urb->buffer) + 8,
               (size_t)urb->buffer_length - 8);
    if (urb->type == USBDEVFS_URB_TYPE_ISO && transfer.isoDescriptors && urb->number_of_packets > 0)
        memcpy(static_cast<uint8_t *>(transfer.isoDescriptors) +
                   (size_t)chunk->firstIsoPacket * sizeof(struct usbdevfs_iso_packet_desc),
               urb->iso_frame_desc, (size_t)urb->number_of_packets * sizeof(struct usbdevfs_iso_packet_desc));
    transfer.actualLength += urb->actual_length;
    finishChunk(urb);
}

void Usbfs_queueDeferred(UsbRequest *request)
{
    uint32_t address = request->address;
    void *pair[2] = {request, nullptr};
    DeviceManager_withDevice(address, queueCompletionCb, pair);
    if (!pair[1])
        Usbfs_orphan(request);
}

namespace {

void discardOn(UsbfsHandle *handle, uint32_t address, struct usbdevfs_urb *urb, const char *reason)
{
    int result = UsbfsHandle_call(handle, [urb](int fd) { return UsbfsKernel_discardUrb(fd, urb); });
    int error = errno;
    if (result < 0 && error != ENODEV) {
        char devPath[255] = {0};
        DeviceManager_getDevPath(address, devPath);
        Log_print(LOG_WARNING, "Error %d discarding urb %p for device %s, %s (%s)", error, static_cast<void *>(urb), devPath,
                  strerror(error), reason);
    }
}

// Discards what is in flight on the handle; endpoint as UsbfsHandle_collectInflight.
void discardInflightOn(UsbfsHandle *handle, uint32_t address, const uint8_t *endpoint, const char *reason)
{
    std::vector<struct usbdevfs_urb *> urbs;
    UsbfsHandle_collectInflight(handle, endpoint, &urbs);
    for (struct usbdevfs_urb *urb : urbs) {
        discardOn(handle, address, urb, reason);
        Usbfs_unpinUrb(urb);
    }
}

} // namespace

void Usbfs_discardUrb(uint32_t address, struct usbdevfs_urb *urb, const char *reason)
{
    UsbfsHandle *handle = Usbfs_acquire(address);
    if (!handle)
        return;
    discardOn(handle, address, urb, reason);
    UsbfsHandle_release(handle);
}

void Usbfs_discardInflight(uint32_t address, const char *reason)
{
    Usbfs_discardEndpointInflight(address, nullptr, reason);
}

void Usbfs_discardEndpointInflight(uint32_t address, const uint8_t *endpoint, const char *reason)
{
    UsbfsHandle *handle = Usbfs_acquire(address);
    if (!handle)
        return;
    discardInflightOn(handle, address, endpoint, reason);
    UsbfsHandle_release(handle);
}

int Usbfs_startDeviceThreads(UsbDevice *device)
{
    uint32_t address = device->address;
    ThreadHandles handles = {};
    // The record has just entered the table under its address's guard: its handle is there.
    UsbfsHandle *reaped = device->usbfs;
    if (reaped) {
        UsbfsHandle_retain(reaped);
        reaped->reaperWake.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), std::memory_order_release);
        if (reaped->reaperWake.load(std::memory_order_relaxed) < 0)
            Log_print(LOG_WARNING, "Warning, the URB reaper of device %u polls once a second: no eventfd, %d (%s)",
                      address, errno, strerror(errno));
    }
    int result = Thread_create(&handles.reaper, urbReaperThread, reaped);
    if (result == 0) {
        handles.hasReaper = 1;
    } else {
        // Without its reaper no transfer of the device would ever complete.
        UsbfsHandle_release(reaped);
        Log_print(LOG_ERR, "Error %d starting the URB reaper of device %u, %s", result, address, strerror(result));
    }
    SyncList *queue = nullptr;
    DeviceManager_withDevice(address, getCompletionQueueCb, &queue);
    if (result == 0 && queue) {
        DeferredArgs *args = static_cast<DeferredArgs *>(malloc(sizeof(DeferredArgs)));
        if (!args)
            abort();
        args->address = address;
        args->queue = queue;
        result = Thread_create(&handles.completion, deferredCompletionThread, args);
        if (result == 0) {
            handles.hasCompletion = 1;
        } else {
            free(args);
            Log_print(LOG_ERR, "Error %d starting the completion thread of device %u, %s", result, address,
                      strerror(result));
        }
    } else if (result == 0) {
        result = -1;
    }
    DeviceManager_withDevice(address, setThreadsCb, &handles);
    return result;
}

void Usbfs_removeDevice(uint32_t address)
{
    // Held to the end: the chunks still in flight name it, and the leftovers are taken
    // out of its list below.
    UsbfsHandle *handle = Usbfs_acquire(address);
    if (handle) {
        // No URB is submitted from here on; submissions under way have ended when this returns.
        UsbfsHandle_stopSubmissions(handle);
        discardInflightOn(handle, address, nullptr, "device removed");

        // Give the kernel time to hand the discarded URBs back, so the reaper completes them
        // with the kernel's own status; only those still out after that end as orphans (-19).
        usleep(DISCARD_GRACE_MS * 1000);
        if (UsbfsHandle_countInflight(handle, nullptr) > 0)
            usleep(DISCARD_EXTRA_GRACE_MS * 1000);
        handle->reaperStop.store(true, std::memory_order_release);
        UsbfsHandle_wakeReaper(handle);
    }

    pthread_t threads[2] = {};
    bool found = DeviceManager_withDevice(address, takeThreadsCb, threads);
    if (found && threads[0])
        pthread_join(threads[0], nullptr);

    // URBs the kernel never gave back will not be reaped any more: their requests end
    // here, with -19.
    std::vector<struct usbdevfs_urb *> urbs;
    if (handle)
        UsbfsHandle_collectInflight(handle, nullptr, &urbs);
    for (struct usbdevfs_urb *urb : urbs) {
        UsbfsHandle_unlinkInflight(urb);
        UrbChunk *chunk = static_cast<UrbChunk *>(urb->usercontext);
        UsbRequest *request = chunk->request;
        Usbfs_freeUrb(urb);
        Usbfs_unpinUrb(urb);
        if (UsbRequest_drop(request))
            Usbfs_orphan(request);
    }

    SyncList *queue = nullptr;
    DeviceManager_withDevice(address, takeCompletionQueueCb, &queue);
    if (queue) {
        SyncList_append(queue, nullptr);
        if (found && threads[1]) {
            pthread_join(threads[1], nullptr);
        } else {
            // No thread served the queue: finish what it holds here.
            while (UsbRequest *request = static_cast<UsbRequest *>(SyncList_popFront(queue)))
                UsbRequest_complete(request);
        }
        SyncList_destroy(queue);
    }

    Descriptors descriptors = {};
    DeviceManager_withDevice(address, takeDescriptorsCb, &descriptors);
    if (descriptors.usbfs) {
        UsbfsHandle_close(descriptors.usbfs);
        UsbfsHandle_release(descriptors.usbfs);
    }
    if (descriptors.hub) {
        UsbfsHandle_close(descriptors.hub);
        UsbfsHandle_release(descriptors.hub);
    }
    if (descriptors.nodeCreated && descriptors.nodePath[0])
        unlink(descriptors.nodePath);
    UsbfsHandle_release(handle);
}
