// Transfer requests: control, bulk and interrupt, and isochronous transfers cut into
// URB-sized chunks and submitted to usbfs.
#include "usb/usb_device.h"
#include "usb/usbfs_internal.h"
#include "usb/usbfs_kernel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <endian.h>

namespace {

enum { ISO_MAX_PACKETS = 128 };

// Who holds a request once its chunk is submitted. The last chunk takes over the
// submitter's hold: the submitter then never lets go last, so a transfer whose URBs were
// all submitted completes on the reaper, in the order the kernel gave its URBs back. (Were
// the submitter last, as when the reaper takes the URB before the submit call returns, the
// completion would run on the deferred-completion thread and could reach the client after
// a later transfer's, which the reaper completed meanwhile.)
enum ChunkHold {
    CHUNK_OWN_HOLD,       // the chunk adds a holder; the submitter still holds the request
    CHUNK_SUBMITTERS_HOLD // the last chunk: on success the submitter's hold is the chunk's
};

// Records the chunk in the device's in-flight list and submits it. On failure the chunk
// is taken back out and freed (a hold it took over goes back to the submitter), and the
// negative errno is returned. After a successful submission with the submitter's hold,
// the request may be finished at any moment: the caller no longer touches it.
int submitChunk(UsbfsHandle *handle, UsbRequest *request, UrbChunk *chunk, ChunkHold hold)
{
    struct usbdevfs_urb *urb = &chunk->urb;
    bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL;
    chunk->request = request;
    if (hold == CHUNK_OWN_HOLD)
        request->pending.fetch_add(1, std::memory_order_relaxed);
    int error = 0;
    {
        std::shared_lock<std::shared_mutex> lock(handle->lock);
        // The holder is compared here, in the locked step of the ioctl: an unbind that
        // lends the device to nobody waits for this submission, or refuses it.
        if (handle->closed || handle->submissionsStopped || !UsbfsHandle_admits(handle, request->transfer.connId)) {
            error = ENODEV;
        } else {
            uint32_t address = request->address;
            // Linked before the ioctl, so that the reaper, which unlinks it, never sees a
            // URB that is not in the list yet.
            UsbfsHandle_linkInflight(handle, urb);
            if (control) {
                Watchdog_start(urb, address, &chunk->watchdog);
                chunk->watchdogStarted = true;
            }
            if (UsbfsKernel_submitUrb(handle->fd, urb) == 0)
                return 0;
            error = errno;
            if (control) {
                Watchdog_stop(&chunk->watchdog);
                chunk->watchdogStarted = false;
            }
            UsbfsHandle_unlinkInflight(urb);
        }
    }
    if (hold == CHUNK_OWN_HOLD)
        request->pending.fetch_sub(1, std::memory_order_relaxed);
    Usbfs_freeUrb(urb);
    return -error;
}

// The submitter lets go of a request it still holds (no chunk took its hold over: a
// submission failed, or there was nothing to submit); when it is the last holder the
// request is finished by the deferred-completion thread.
void endSubmission(UsbRequest *request)
{
    if (UsbRequest_drop(request))
        Usbfs_queueDeferred(request);
}

UsbRequest *startRequest(uint32_t address, bool isOut, void *inBuffer, void *context, uint16_t connId,
                         TransferCompletion done, UsbfsHandle **handle)
{
    *handle = Usbfs_acquire(address);
    UsbRequest *request = UsbRequest_new(*handle, address, context, connId, isOut, done);
    if (!*handle) {
        Usbfs_orphan(request);
        return nullptr;
    }
    if (!isOut)
        request->transfer.inBuffer = inBuffer;
    return request;
}

void completeSynchronous(uint32_t address, int result, void *context, uint16_t connId, bool isOut,
                         TransferCompletion done)
{
    UsbRequest *request = UsbRequest_new(nullptr, address, context, connId, isOut, done);
    request->transfer.status = result;
    request->pending = 0;
    Usbfs_queueDeferred(request);
}

uint32_t packetLength(const void *packets, uint32_t index)
{
    uint32_t length;
    memcpy(&length, static_cast<const uint8_t *>(packets) + index * sizeof(struct usbdevfs_iso_packet_desc),
           sizeof length);
    return le32toh(length);
}

}

void Usbfs_submitControl(uint32_t address, uint8_t endpoint, uint32_t clientFlags, uint8_t bmRequestType,
                         uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength, const void *outData,
                         void *inBuffer, void *context, uint16_t connId, TransferCompletion done)
{
    bool isOut = (bmRequestType & 0x80) == 0;
    if (bmRequestType == 0x00 && bRequest == 9) {
        completeSynchronous(address, syncSetConfig(address, wValue == 0 ? -1 : wValue, connId), context, connId, isOut,
                            done);
        return;
    }
    if (bmRequestType == 0x01 && bRequest == 11) {
        completeSynchronous(address, Usbfs_setInterface(address, wIndex, wValue, connId), context, connId, isOut, done);
        return;
    }
    if (bmRequestType == 0x02 && bRequest == 1 && wValue == 0) {
        completeSynchronous(address, Usbfs_clearHalt(address, wIndex, connId), context, connId, isOut, done);
        return;
    }

    UsbfsHandle *handle = nullptr;
    UsbRequest *request = startRequest(address, isOut, inBuffer, context, connId, done, &handle);
    if (!request)
        return;
    const uint32_t limit = (uint32_t)Usbfs_maxBulkUrbBytes();
    uint32_t offset = 0;
    int32_t index = 0;
    bool handedOver = false; // the last chunk took the submitter's hold
    do {
        uint32_t size = wLength - offset < limit ? wLength - offset : limit;
        UrbChunk *chunk = UrbChunk_new(handle, 0);
        struct usbdevfs_urb *urb = &chunk->urb;
        uint8_t *buffer = static_cast<uint8_t *>(calloc(1, 8 + size));
        if (!buffer)
            abort();
        buffer[0] = bmRequestType;
        buffer[1] = bRequest;
        buffer[2] = (uint8_t)(wValue & 0xff);
        buffer[3] = (uint8_t)(wValue >> 8);
        buffer[4] = (uint8_t)(wIndex & 0xff);
        buffer[5] = (uint8_t)(wIndex >> 8);
        buffer[6] = (uint8_t)(size & 0xff);
        buffer[7] = (uint8_t)(size >> 8);
        if (isOut && size > 0 && outData)
            memcpy(buffer + 8, static_cast<const uint8_t *>(outData) + offset, size);
        urb->type = USBDEVFS_URB_TYPE_CONTROL;
        urb->endpoint = endpoint;
        urb->flags = (!isOut && (clientFlags & 0x02)) ? USBDEVFS_URB_SHORT_NOT_OK : 0;
        urb->buffer = buffer;
        urb->buffer_length = (int)(8 + size);
        chunk->offset = (int32_t)offset;
        offset += size;
        bool last = offset >= wLength;
        int result = submitChunk(handle, request, chunk, last ? CHUNK_SUBMITTERS_HOLD : CHUNK_OWN_HOLD);
        if (result != 0) {
            request->transfer.status = result;
            break;
        }
        handedOver = last;
        index++;
    } while (offset < wLength);
    UsbfsHandle_release(handle);
    if (!handedOver)
        endSubmission(request);
}

void Usbfs_submitBulk(uint32_t address, uint8_t endpoint, uint8_t clientFlags, uint8_t urbType, uint32_t length,
                      const void *outData, void *inBuffer, void *context, uint16_t connId, TransferCompletion done)
{
    bool isOut = (endpoint & 0x80) == 0;
    UsbfsHandle *handle = nullptr;
    UsbRequest *request = startRequest(address, isOut, inBuffer, context, connId, done, &handle);
    if (!request)
        return;
    const uint32_t limit = (uint32_t)Usbfs_maxBulkUrbBytes();
    uint8_t *data = isOut ? static_cast<uint8_t *>(const_cast<void *>(outData)) : static_cast<uint8_t *>(inBuffer);
    uint32_t offset = 0;
    int32_t index = 0;
    bool handedOver = false; // the last chunk took the submitter's hold
    do {
        uint32_t size = length - offset < limit ? length - offset : limit;
        bool last = offset + size >= length;
        UrbChunk *chunk = UrbChunk_new(handle, 0);
        struct usbdevfs_urb *urb = &chunk->urb;
        urb->type = urbType;
        urb->endpoint = endpoint;
        unsigned int flags = 0;
        if (clientFlags & 0x02)
            flags |= USBDEVFS_URB_SHORT_NOT_OK;
        if (offset > 0)
            flags |= USBDEVFS_URB_BULK_CONTINUATION;
        if (!isOut && !last)
            flags |= USBDEVFS_URB_SHORT_NOT_OK;
        urb->flags = flags;
        urb->buffer = data ? data + offset : nullptr;
        urb->buffer_length = (int)size;
        chunk->offset = (int32_t)offset;
        int result = submitChunk(handle, request, chunk, last ? CHUNK_SUBMITTERS_HOLD : CHUNK_OWN_HOLD);
        if (result != 0) {
            // A later chunk refused with EREMOTEIO: the transfer already ended short.
            if (!(index > 0 && result == -EREMOTEIO))
                request->transfer.status = result;
            break;
        }
        handedOver = last;
        offset += size;
        index++;
    } while (offset < length);
    UsbfsHandle_release(handle);
    if (!handedOver)
        endSubmission(request);
}

void Usbfs_submitIso(uint32_t address, uint8_t endpoint, uint32_t packetCount, uint32_t totalLength,
                     const void *outData, void *inBuffer, void *resultDescriptors, const void *requestPackets,
                     void *context, uint16_t connId, TransferCompletion done)
{
    bool isOut = (endpoint & 0x80) == 0;
    UsbfsHandle *handle = nullptr;
    UsbRequest *request = startRequest(address, isOut, inBuffer, context, connId, done, &handle);
    if (!request)
        return;
    request->transfer.isoDescriptors = resultDescriptors;

    // Refuse what the buffers cannot hold: no packets, or packets longer in sum than the data.
    uint64_t sum = 0;
    for (uint32_t p = 0; p < packetCount; p++)
        sum += packetLength(requestPackets, p);
    if (packetCount == 0 || sum > totalLength) {
        request->transfer.status = -EINVAL;
        UsbfsHandle_release(handle);
        endSubmission(request);
        return;
    }

    const uint64_t limit = (uint64_t)Usbfs_maxIsoUrbBytes();
    uint8_t *data = isOut ? static_cast<uint8_t *>(const_cast<void *>(outData)) : static_cast<uint8_t *>(inBuffer);
    uint32_t p = 0;
    uint64_t offset = 0;
    int32_t index = 0;
    bool handedOver = false; // the last chunk took the submitter's hold
    while (p < packetCount) {
        uint32_t count = 0;
        uint64_t bytes = 0;
        if (packetLength(requestPackets, p) <= limit) {
            while (p + count < packetCount && count < ISO_MAX_PACKETS &&
                   bytes + packetLength(requestPackets, p + count) <= limit) {
                bytes += packetLength(requestPackets, p + count);
                count++;
            }
        }
        UrbChunk *chunk = UrbChunk_new(handle, count);
        struct usbdevfs_urb *urb = &chunk->urb;
        urb->type = USBDEVFS_URB_TYPE_ISO;
        urb->endpoint = endpoint;
        urb->flags = USBDEVFS_URB_ISO_ASAP;
        urb->start_frame = 0;
        urb->number_of_packets = (int)count;
        urb->buffer_length = (int)bytes;
        urb->buffer = data ? data + offset : nullptr;
        if (count > 0)
            memcpy(urb->iso_frame_desc,
                   static_cast<const uint8_t *>(requestPackets) + p * sizeof(struct usbdevfs_iso_packet_desc),
                   count * sizeof(struct usbdevfs_iso_packet_desc));
        chunk->firstIsoPacket = (int32_t)p;
        chunk->offset = (int32_t)offset;
        // A chunk of no packets (one longer than a URB may carry) ends the request with
        // EINVAL after its submission: the submitter keeps its hold to set that status.
        bool last = count > 0 && p + count >= packetCount;
        int result = submitChunk(handle, request, chunk, last ? CHUNK_SUBMITTERS_HOLD : CHUNK_OWN_HOLD);
        if (result != 0 || count == 0) {
            request->transfer.status = result != 0 ? result : -EINVAL;
            break;
        }
        handedOver = last;
        p += count;
        offset += bytes;
        index++;
    }
    UsbfsHandle_release(handle);
    if (!handedOver)
        endSubmission(request);
}
