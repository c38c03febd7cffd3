// Records shared by the files of the usbfs back end; not for other subsystems.
#pragma once

#include "runtime/record_pool.h"
#include "usb/usbfs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <linux/usbdevice_fs.h>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

struct SyncList;
struct UrbChunk;
struct UsbfsArea;

// Spare records a device keeps for its transfers: about what a client that streams has
// in flight at once (a 1 MiB bulk transfer in 16 KiB URBs is 64 chunks).
enum { USBFS_SPARE_REQUESTS = 32, USBFS_SPARE_CHUNKS = 128 };

// Who may use a device through its handle, besides the server itself (connection id 0).
enum : int32_t {
    // The device has not been bound since it was found: the holder gate in front keeps
    // every client off it, so nothing is checked here.
    USBFS_ANY_CONNECTION = -1,
    // Its binding ended: only the server's own requests reach it.
    USBFS_NO_CONNECTION = 0,
};

// A usbfs descriptor with its guard. Every ioctl runs with the shared lock held and fails
// with ENODEV once the descriptor was closed (exclusive lock), so a descriptor number
// that the process reuses after the close is never touched. The record itself lives
// until the last holder lets go.
struct UsbfsHandle {
    UsbfsHandle();
    std::atomic<int> refs{1};
    std::shared_mutex lock;
    int fd = -1;
    bool submissionsStopped = false;
    bool closed = false;
    // The connection that holds the device (or one of the two values above); protected
    // by lock. A request is compared with it under the shared lock, in the same locked
    // step as its ioctl, and it is changed under the exclusive lock: once the change has
    // been made, every request of the previous holder has either reached usbfs or will
    // be refused.
    int32_t holder = USBFS_ANY_CONNECTION;
    // The URBs submitted on the descriptor and not reaped yet, linked through their chunks
    // (UrbChunk::inflightPrev/inflightNext); protected by inflightLock. A submission links
    // its chunk under the shared lock above, so none is linked once submissions stopped.
    // The record outlives every linked chunk: the reaper, which unlinks them, and the
    // device's removal, which unlinks what the kernel never gave back, both hold it.
    std::mutex inflightLock;
    UrbChunk *inflight = nullptr;
    uint32_t inflightCount = 0;
    // Set by the device's removal: the reaper ends at its next wake-up.
    std::atomic<bool> reaperStop{false};
    // The reaper's wake-up, an eventfd made when it starts (-1 before, or when none could be
    // had: the reaper then looks at reaperStop once a second). Written by the device's
    // removal, and by a mapping made while the reaper waits without a deadline; closed with
    // the record.
    std::atomic<int> reaperWake{-1};
    // The device's spare UsbRequest and UrbChunk records. Every record taken from them
    // holds a reference to the handle until it is given back, so the pools outlive every
    // record taken from them.
    RecordPool requests;
    RecordPool chunks;
    // ---- the device's mapped areas (usbfs_areas.cpp) ----
    // areaLock guards every field below it, and each area's fields. It is never taken with
    // lock held exclusively, and the mapping itself is asked for under lock with areaLock
    // let go (a lent area is detached under areaLock: see UsbfsHandle_dropAreas).
    std::mutex areaLock;
    // Free or lent to one transfer each (Usbfs_takeArea), at most AREA_MAX_COUNT. An area
    // is lent only for a transfer of the device's holder; a free one is unmapped once it
    // was idle a while (UsbfsHandle_unmapIdleAreas), or to make room for a new one.
    std::vector<UsbfsArea *> areas;
    // The bytes of the areas above and of those being mapped, at most AREA_MAX_BYTES:
    // counted before an area is mapped, so two takers never overrun the pool together.
    uint64_t areaBytes = 0;
    // Counts the drops (the device was released, or lent to another holder): an area
    // mapped before the last one is unmapped when it comes back, and one mapped while
    // it happened is unmapped at once.
    uint32_t areaGeneration = 0;
    // Set once the descriptor is closed: from then on no area is mapped, and each is
    // unmapped as soon as it is free, since a mapping keeps the device's open file (and
    // its claimed interfaces) alive.
    bool areasClosed = false;
    // After the kernel refused a mapping, none is asked for before this (a drop clears
    // it); the device's transfers are copied meanwhile.
    std::chrono::steady_clock::time_point mapRetryAt{}; // on the areas' coarse clock (areaNow)
    // That refusal was logged for the device's present holder (a drop clears it).
    bool refusalLogged = false;
    // The reaper waits without a deadline, as no area was mapped when it last looked
    // (UsbfsHandle_unmapIdleAreas): a new mapping wakes it.
    bool reaperWaitsForever = false;
};

UsbfsHandle *UsbfsHandle_new(int fd);
void UsbfsHandle_retain(UsbfsHandle *handle);
void UsbfsHandle_release(UsbfsHandle *handle);
void UsbfsHandle_close(UsbfsHandle *handle);
// After this no URB is submitted on the handle any more (submissions fail with ENODEV).
void UsbfsHandle_stopSubmissions(UsbfsHandle *handle);
// Unmaps the free areas now, and detaches those lent out at once (a receive into one may
// wait for its client for long), to be unmapped when they come back; closing: the
// descriptor was closed (areasClosed).
void UsbfsHandle_dropAreas(UsbfsHandle *handle, bool closing);
// Unmaps the areas that have been free for a while, and returns how long the device's
// reaper may then wait before the next is due, in milliseconds: -1 while no area is mapped
// (a mapping made meanwhile wakes it). The reaper calls it before each wait.
int UsbfsHandle_unmapIdleAreas(UsbfsHandle *handle);
// Ends the wait of the device's reaper at once (it then looks at reaperStop and its areas).
void UsbfsHandle_wakeReaper(UsbfsHandle *handle);

// The in-flight list of the handle, through the URB's chunk (its usercontext). Linking
// records the handle in the chunk; unlinking a URB that is not linked does nothing.
void UsbfsHandle_linkInflight(UsbfsHandle *handle, struct usbdevfs_urb *urb);
void UsbfsHandle_unlinkInflight(struct usbdevfs_urb *urb);
// URBs in flight on *endpoint, or on every endpoint when endpoint is null.
uint32_t UsbfsHandle_countInflight(UsbfsHandle *handle, const uint8_t *endpoint);
// Pins them (Usbfs_pinUrb) into out; the caller unpins each.
void UsbfsHandle_collectInflight(UsbfsHandle *handle, const uint8_t *endpoint,
                                 std::vector<struct usbdevfs_urb *> *out);

// Whether a request of connection connId (0: the server) may use the device; call with
// the handle's lock held.
inline bool UsbfsHandle_admits(const UsbfsHandle *handle, uint16_t connId)
{
    return connId == 0 || handle->holder == USBFS_ANY_CONNECTION || handle->holder == (int32_t)connId;
}

// Runs call(fd) under the shared lock for connection connId (0: the server itself); -1
// with errno ENODEV when the descriptor is closed or the connection does not hold the
// device (any more).
template <class Call> int UsbfsHandle_callFor(UsbfsHandle *handle, uint16_t connId, Call call)
{
    std::shared_lock<std::shared_mutex> lock(handle->lock);
    if (handle->closed || !UsbfsHandle_admits(handle, connId)) {
        errno = ENODEV;
        return -1;
    }
    return call(handle->fd);
}

// True when connection connId may use the device now; an operation asks first, so that
// a connection that lost the device gets -19 rather than the failure of its first ioctl.
inline bool UsbfsHandle_mayUse(UsbfsHandle *handle, uint16_t connId)
{
    std::shared_lock<std::shared_mutex> lock(handle->lock);
    return !handle->closed && UsbfsHandle_admits(handle, connId);
}

// UsbfsHandle_callFor for the server's own requests.
template <class Call> int UsbfsHandle_call(UsbfsHandle *handle, Call call)
{
    return UsbfsHandle_callFor(handle, 0, call);
}

// Lends the handle to connection holder (or to none); returns once no request admitted
// under the previous holder is still on its way to usbfs. A new holder drops the areas
// (UsbfsHandle_dropAreas): they were mapped for the previous one's transfers.
void UsbfsHandle_setHolder(UsbfsHandle *handle, int32_t holder);

// The device's usbfs handle with a reference taken, or NULL when no device has the address
// or its descriptor is gone. The caller releases it.
UsbfsHandle *Usbfs_acquire(uint32_t address);

struct UsbTransfer {
    void *context = nullptr;
    uint8_t isOut = 0;
    std::atomic<int32_t> status{0};
    uint16_t connId = 0;
    std::atomic<int16_t> errorCount{0};
    std::atomic<int32_t> actualLength{0};
    // A bulk IN chunk ended short (EREMOTEIO), so the kernel cancels the chunks behind it
    // (ECONNRESET). Written and read by the device's reaper only.
    bool endedShort = false;
    void *inBuffer = nullptr;
    void *isoDescriptors = nullptr;
};

struct UsbRequest {
    // The handle whose pool the record came from (a reference is held), or NULL for a
    // record from the heap (no device to take it from).
    UsbfsHandle *home = nullptr;
    uint32_t address = 0;
    TransferCompletion completion = nullptr;
    UsbTransfer transfer;
    // Holders of the request: the submitter while it submits (its hold passes to the last
    // chunk once that is submitted), and every chunk in flight. Whoever lets go last
    // finishes the request, so it completes exactly once and never while a chunk of it can
    // still be reaped.
    std::atomic<int32_t> pending{1};
};

// A control chunk's deadline. Every armed watchdog waits on one shared thread, so arming
// and stopping one costs a lock and no thread; a watchdog that expires has its URB
// discarded there.
struct ControlWatchdog {
    std::chrono::steady_clock::time_point deadline;
    uint32_t address = 0;
    struct usbdevfs_urb *urb = nullptr;
    bool armed = false; // waiting in the shared thread's list (guarded by its mutex)
};

struct UrbChunk {
    int32_t firstIsoPacket = 0;
    int32_t offset = 0;
    UsbRequest *request = nullptr;
    ControlWatchdog watchdog;
    bool watchdogStarted = false;
    // Holders of the URB's memory: its owner (submitter, then reaper) and every thread that
    // collected the URB from the in-flight list to discard it. A URB is freed only when all
    // let go, so a discard never names memory that a new URB may have taken over.
    std::atomic<int32_t> refs{1};
    // Its place in the in-flight list of the handle it was submitted on (null handle: not
    // in flight); protected by that handle's inflightLock.
    UsbfsHandle *handle = nullptr;
    UrbChunk *inflightPrev = nullptr;
    UrbChunk *inflightNext = nullptr;
    // The handle whose pool the record came from (a reference is held), or NULL for an
    // isochronous chunk with packet descriptors, which is sized to them on the heap.
    UsbfsHandle *home = nullptr;
    // The URB itself, last: an isochronous one's packet descriptors follow it in the block.
    // Its usercontext names the chunk.
    struct usbdevfs_urb urb = {};
};

// A cleared request, from the device's spare records when handle is given, else from the
// heap.
UsbRequest *UsbRequest_new(UsbfsHandle *handle, uint32_t address, void *context, uint16_t connId, bool isOut,
                           TransferCompletion done);
// A cleared chunk with its URB and isoPackets packet descriptors behind it; from the
// device's spare records when it has no descriptors.
UrbChunk *UrbChunk_new(UsbfsHandle *handle, uint32_t isoPackets);
// Frees the request and calls the completion with the transfer's values.
void UsbRequest_complete(UsbRequest *request);
// Drops one holder; true when it was the last one.
bool UsbRequest_drop(UsbRequest *request);
// Hands a finished request to the device's deferred-completion thread, or, when the
// device or its queue is gone, to the orphan path (-19).
void Usbfs_queueDeferred(UsbRequest *request);
// Completes the request with -19 and length 0 on the orphan-completion thread, or at
// once when that thread has been shut down.
void Usbfs_orphan(UsbRequest *request);

// The owner lets go of a URB (its watchdog is stopped first).
void Usbfs_freeUrb(struct usbdevfs_urb *urb);
// Pins a URB found in the in-flight list (call with the list's lock held) and lets go of
// it again.
void Usbfs_pinUrb(struct usbdevfs_urb *urb);
void Usbfs_unpinUrb(struct usbdevfs_urb *urb);

// Arms the watchdog for Usbfs_controlTimeout() seconds from now.
void Watchdog_start(struct usbdevfs_urb *urb, uint32_t address, ControlWatchdog *watchdog);
// Disarms it; when it is expiring just now, waits until its discard has returned, so the
// URB can be freed after this.
void Watchdog_stop(ControlWatchdog *watchdog);
// Ends the shared thread (at the back end's shutdown); a later Watchdog_start starts it again.
void Watchdog_shutdown(void);

// Discards every URB the device has in flight (they come back through the reaper).
void Usbfs_discardInflight(uint32_t address, const char *reason);
// The same for the URBs on *endpoint only (every endpoint when endpoint is null).
void Usbfs_discardEndpointInflight(uint32_t address, const uint8_t *endpoint, const char *reason);

void Usbfs_completeBulk(struct usbdevfs_urb *urb);
void Usbfs_completeControlIso(struct usbdevfs_urb *urb);
