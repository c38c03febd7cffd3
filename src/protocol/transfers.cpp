// The three transfer handlers and their completions: each request is checked (holder,
// sizes) before anything is allocated for it, its reply is built whole, and the
// transfer is handed to the USB host layer with a context that its completion frees.
#include "protocol/transfers.h"

#include "devices/device_ops.h"
#include "protocol/holder_gate.h"
#include "runtime/log.h"
#include "server/tcp_server.h"
#include "usb/usb_device.h"
#include "usb/usbfs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <syslog.h>

namespace {

constexpr uint8_t USB_DIR_IN = 0x80;
// An endpoint descriptor: bLength, bDescriptorType, bEndpointAddress, bmAttributes (its
// low two bits the transfer type), ...
constexpr uint8_t USB_DT_ENDPOINT = 5;
constexpr uint8_t USB_DT_ENDPOINT_SIZE = 7;
constexpr uint8_t USB_ENDPOINT_XFERTYPE_MASK = 0x03;
constexpr uint8_t USB_ENDPOINT_XFER_BULK = 2;
constexpr uint8_t USB_ENDPOINT_XFER_INT = 3;
constexpr size_t ISO_DESCRIPTOR_SIZE = 12;

// MSG_CONTROL_TRANSFER and its reply.
constexpr size_t CONTROL_ENDPOINT = 33;     // u8
constexpr size_t CONTROL_FLAGS = 37;        // u32 client flags
constexpr size_t CONTROL_SETUP = 41;        // bmRequestType, bRequest, wValue, wIndex, wLength
constexpr size_t CONTROL_OUT_DATA = 49;
constexpr size_t CONTROL_REPLY_SETUP = 33;  // the request's 8 setup bytes
constexpr size_t CONTROL_REPLY_STATUS = 41; // i32
constexpr size_t CONTROL_REPLY_LENGTH = 45; // u32 actual length
constexpr size_t CONTROL_REPLY_DATA = 49;
constexpr uint32_t CONTROL_REPLY_FIXED = 16;

// MSG_BULK_TRANSFER and its reply.
constexpr size_t BULK_ENDPOINT = 33; // u32, low byte used
constexpr size_t BULK_FLAGS = 37;    // u8 client flags
constexpr size_t BULK_URB_TYPE = 38; // u8
constexpr size_t BULK_LENGTH = 42;   // u32
constexpr size_t BULK_OUT_DATA = 46;
constexpr size_t BULK_REPLY_STATUS = 33; // i32 status, or the actual length
constexpr size_t BULK_REPLY_DATA = 37;
constexpr uint32_t BULK_REPLY_FIXED = 4;

// MSG_ISO_TRANSFER and its reply.
constexpr size_t ISO_ENDPOINT = 33;     // u32, low byte used
constexpr size_t ISO_TOTAL_LENGTH = 38; // u32
constexpr size_t ISO_PACKET_COUNT = 46; // u32
constexpr size_t ISO_PACKETS = 50;      // the descriptors, then any OUT data
constexpr size_t ISO_REPLY_STATUS = 33; // i32 status, or the actual length
constexpr size_t ISO_REPLY_ERRORS = 37; // u32 error count
constexpr size_t ISO_REPLY_ZERO = 41;   // u32, always 0
constexpr size_t ISO_REPLY_PACKETS = 45;
constexpr uint32_t ISO_REPLY_FIXED = 12;

// IN transfers of at least this many bytes are received into an area of the device when
// one can be had; smaller ones cost the kernel little to allocate and copy.
constexpr uint32_t IN_AREA_MINIMUM = 16 * 1024;

// The reply a request gets, whatever becomes of it.
struct ReplyShape {
    uint8_t type;
    uint32_t fixedPayload; // status and lengths, no data or packet descriptors
    uint64_t fullPayload;  // with room for IN data and packet results
    size_t statusOffset;
};

bool fitsInMessage(uint64_t payload)
{
    return MESSAGE_HEADER_SIZE + payload <= MESSAGE_SIZE_LIMIT;
}

Message *newReply(const Message *request, const ReplyShape &shape, uint32_t payload)
{
    Message *reply = Message_newReply(request, shape.type, payload);
    if (reply && shape.type == MSG_CONTROL_TRANSFER_REPLY)
        memcpy(Message_bytes(reply) + CONTROL_REPLY_SETUP, Message_bytes(request) + CONTROL_SETUP, 8);
    return reply;
}

// Answers a request that is not performed: its normal reply with the status, in full
// (zeros where data and packet results would be) when that fits in a message, else its
// fixed part only.
void sendStatusReply(uint16_t connId, const Message *request, const ReplyShape &shape, int32_t status)
{
    uint32_t payload = fitsInMessage(shape.fullPayload) ? (uint32_t)shape.fullPayload : shape.fixedPayload;
    Message *reply = newReply(request, shape, payload);
    if (!reply && payload != shape.fixedPayload)
        reply = newReply(request, shape, shape.fixedPayload);
    if (!reply) {
        Log_print(LOG_ERR, "Error, no memory for the reply of type %d to connection %u", shape.type, connId);
        return;
    }
    Message_putU32(Message_bytes(reply), shape.statusOffset, (uint32_t)status);
    TCPServer_send(connId, reply);
}

// The context with the full reply and an OUT copy of outSize bytes from outData (none
// when outSize is 0). With unclearedData, the reply's last unclearedData bytes are left
// for the completion to fill or clear. The context lives in the reply's own block, behind
// the message: both last until the reply is sent. NULL, with the client answered -ENOMEM,
// when memory runs out.
TransferContext *newContext(uint16_t connId, const Message *request, const ReplyShape &shape, const uint8_t *outData,
                            size_t outSize, uint32_t unclearedData = 0)
{
    void *place = nullptr;
    uint32_t payload = (uint32_t)shape.fullPayload;
    Message *reply = Message_newReplyWithTrailer(request, shape.type, payload, payload - unclearedData,
                                                 sizeof(TransferContext), &place);
    TransferContext *context = reply ? static_cast<TransferContext *>(place) : nullptr;
    if (context) {
        if (shape.type == MSG_CONTROL_TRANSFER_REPLY)
            memcpy(Message_bytes(reply) + CONTROL_REPLY_SETUP, Message_bytes(request) + CONTROL_SETUP, 8);
        context->reply = reply;
        context->unclearedData = unclearedData;
    }
    if (context && outSize > 0) {
        context->outCopy = static_cast<uint8_t *>(malloc(outSize));
        if (context->outCopy)
            memcpy(context->outCopy, outData, outSize);
    }
    if (context && (outSize == 0 || context->outCopy))
        return context;
    Message_free(reply);
    sendStatusReply(connId, request, shape, -ENOMEM);
    return nullptr;
}

void finish(TransferContext *context, uint16_t connId)
{
    // The request's buffer goes back before the reply leaves, so that a client that waits
    // for the reply finds it there for its next request. The context goes with its reply.
    TCPServer_giveBackRequestBuffer(connId, context->request);
    Usbfs_giveBackArea(context->outArea);
    free(context->outCopy);
    UsbfsArea *inArea = context->inArea;
    if (!inArea) {
        TCPServer_send(connId, context->reply);
        return;
    }
    // The data is written or copied by the time the call returns: the area goes back then.
    TCPServer_sendWithTail(connId, context->reply, context->inData, context->inLength);
    Usbfs_giveBackArea(inArea);
}

// A bulk or interrupt OUT request whose declared length is exactly what its message
// carries: its data may go to an area of the device. Anything else (0) is received
// whole, and its handler answers it as usual.
uint32_t locateOutData(const uint8_t *message, uint32_t available, OutDataPlace *place)
{
    if (available < BULK_OUT_DATA || message[MESSAGE_TYPE_OFFSET] != MSG_BULK_TRANSFER)
        return 0;
    uint8_t urbType = message[BULK_URB_TYPE];
    uint32_t declared = Message_getU32(message, BULK_LENGTH);
    uint64_t payload = Message_getU32(message, MESSAGE_LENGTH_OFFSET);
    if ((message[BULK_ENDPOINT] & USB_DIR_IN) != 0 ||
        (urbType != USBDEVFS_URB_TYPE_BULK && urbType != USBDEVFS_URB_TYPE_INTERRUPT) ||
        payload != BULK_TRANSFER_FIXED_PAYLOAD + (uint64_t)declared || declared == 0)
        return 0;
    place->address = Message_getU32(message, MESSAGE_ADDRESS_OFFSET);
    place->endpoint = message[BULK_ENDPOINT];
    place->length = declared;
    return (uint32_t)BULK_OUT_DATA;
}

// Whether a descriptor block as sysfs gives it (the device's descriptor, then each
// configuration's with its interfaces and endpoints) has a bulk or interrupt OUT endpoint
// at that address.
bool hasOutEndpoint(const uint8_t *block, uint32_t length, uint8_t endpoint)
{
    if ((endpoint & USB_DIR_IN) != 0)
        return false;
    uint64_t at = 0;
    while (at + 2 <= length) {
        uint8_t size = block[at];
        // A length below 2 ends the walk: 0 is the padding behind the last descriptor, and
        // 1 would never get past it.
        if (size < 2 || at + size > length)
            return false;
        if (block[at + 1] == USB_DT_ENDPOINT && size >= USB_DT_ENDPOINT_SIZE) {
            uint8_t kind = block[at + 3] & USB_ENDPOINT_XFERTYPE_MASK;
            if (block[at + 2] == endpoint && (kind == USB_ENDPOINT_XFER_BULK || kind == USB_ENDPOINT_XFER_INT))
                return true;
        }
        at += size;
    }
    return false;
}

bool deviceHasOutEndpoint(uint32_t address, uint8_t endpoint)
{
    struct Question {
        uint8_t endpoint;
        bool found;
    } question = {endpoint, false};
    DeviceManager_withDevice(
        address,
        [](void *element, void *arg) {
            const UsbDevice *device = static_cast<const UsbDevice *>(element);
            Question *q = static_cast<Question *>(arg);
            q->found = hasOutEndpoint(device->descriptors, device->descriptorLength, q->endpoint);
        },
        &question);
    return question.found;
}

// The area is taken before the request has arrived, on the word of the one before it:
// only for a request that its handler will carry out, so that no client maps memory of a
// device it does not hold (the kernel counts every mapping against a limit that every
// usbfs user on the machine shares). The handler asks the holder gate again.
void *takeArea(uint16_t connId, const OutDataPlace *place, uint8_t **data)
{
    if (!HolderGate_holds(connId, place->address) || !deviceHasOutEndpoint(place->address, place->endpoint))
        return nullptr;
    return Usbfs_takeArea(place->address, connId, place->length, data);
}

void giveBackArea(void *area)
{
    Usbfs_giveBackArea(static_cast<UsbfsArea *>(area));
}

void submitBulk(uint16_t connId, const Message *request, OutDataInArea *received);

// A bulk request whose OUT data the connection received into an area: its message holds
// the fixed part only, and the data goes to the device from the area.
void dispatchInArea(uint16_t connId, OutDataInArea *request)
{
    submitBulk(connId, request->message, request);
}

} // namespace

void Protocol_joinTransferReplies(void)
{
    static const CompletionRun replies = {TCPServer_holdSends, TCPServer_releaseSends};
    Usbfs_setCompletionRun(&replies);
}

void Protocol_receiveOutDataInAreas(void)
{
    static const OutDataAreas areas = {locateOutData, takeArea, giveBackArea, dispatchInArea};
    TCPServer_setOutDataAreas(&areas);
}

void Protocol_onControlTransfer(uint16_t connId, const Message *request, uint8_t)
{
    const uint8_t *bytes = Message_bytes(request);
    auto [bmRequestType, bRequest, wValue, wIndex, wLength] = Message_getSetup(bytes, CONTROL_SETUP);
    bool in = (bmRequestType & USB_DIR_IN) != 0;
    ReplyShape shape = {MSG_CONTROL_TRANSFER_REPLY, CONTROL_REPLY_FIXED,
                        CONTROL_REPLY_FIXED + (in ? (uint64_t)wLength : 0), CONTROL_REPLY_STATUS};

    if (!HolderGate_admits(connId, request)) {
        sendStatusReply(connId, request, shape, -ENODEV);
        return;
    }
    if (!in && Message_payloadLength(request) < CONTROL_TRANSFER_FIXED_PAYLOAD + (uint64_t)wLength) {
        sendStatusReply(connId, request, shape, -EINVAL);
        return;
    }
    TransferContext *context = newContext(connId, request, shape, bytes + CONTROL_OUT_DATA, in ? 0 : wLength);
    if (!context)
        return;
    Usbfs_submitControl(Message_address(request), bytes[CONTROL_ENDPOINT], Message_getU32(bytes, CONTROL_FLAGS),
                        bmRequestType, bRequest, wValue, wIndex, wLength, context->outCopy,
                        Message_bytes(context->reply) + CONTROL_REPLY_DATA, context, connId,
                        Protocol_controlTransferDone);
}

void Protocol_controlTransferDone(void *arg, int32_t status, int32_t actualLength, int32_t, int32_t, uint16_t connId)
{
    TransferContext *context = static_cast<TransferContext *>(arg);
    uint8_t *reply = Message_bytes(context->reply);
    Message_putU32(reply, CONTROL_REPLY_STATUS, (uint32_t)status);
    Message_putU32(reply, CONTROL_REPLY_LENGTH, (uint32_t)actualLength);
    finish(context, connId);
}

void Protocol_onBulkTransfer(uint16_t connId, const Message *request, uint8_t)
{
    submitBulk(connId, request, nullptr);
}

namespace {

// received: where the OUT data lies when it went to an area (NULL: in the message).
void submitBulk(uint16_t connId, const Message *request, OutDataInArea *received)
{
    const uint8_t *bytes = Message_bytes(request);
    uint8_t endpoint = bytes[BULK_ENDPOINT];
    uint32_t length = Message_getU32(bytes, BULK_LENGTH);
    bool in = (endpoint & USB_DIR_IN) != 0;
    ReplyShape shape = {MSG_BULK_TRANSFER_REPLY, BULK_REPLY_FIXED, BULK_REPLY_FIXED + (in ? (uint64_t)length : 0),
                        BULK_REPLY_STATUS};

    if (!HolderGate_admits(connId, request)) {
        sendStatusReply(connId, request, shape, -ENODEV);
        return;
    }
    bool outShort = !in && Message_payloadLength(request) < BULK_TRANSFER_FIXED_PAYLOAD + (uint64_t)length;
    // The URB type goes to usbfs as the client wrote it: only the two kinds this path
    // performs. A control or isochronous URB here would make the back end free the reply's
    // data as its own buffer, or the kernel read packet descriptors that are not there.
    uint8_t urbType = bytes[BULK_URB_TYPE];
    bool knownType = urbType == USBDEVFS_URB_TYPE_BULK || urbType == USBDEVFS_URB_TYPE_INTERRUPT;
    if (outShort || !knownType || !fitsInMessage(shape.fullPayload)) {
        sendStatusReply(connId, request, shape, -EINVAL);
        return;
    }
    // A transfer of one URB: the kernel writes the data from the start, as far as it goes,
    // so the completion can clear what is left instead of the whole buffer being cleared
    // first (a transfer cut into chunks can leave gaps, and comes cleared).
    bool oneUrb = length <= (uint32_t)Usbfs_maxBulkUrbBytes();
    // OUT data is used where it was received: in an area of the device, which usbfs
    // hands to it without a copy, or in the connection's buffer when it lets go of it.
    uint8_t *outInArea = nullptr;
    void *area = !in && length > 0 && received ? OutDataInArea_take(received, &outInArea) : nullptr;
    void *held = !in && length > 0 && !area ? TCPServer_takeRequestBuffer(connId, request) : nullptr;
    // IN data of one URB goes to an area of the device when one is free or can be mapped:
    // usbfs then writes it where it is sent from, without a buffer of its own to allocate
    // (and have cleared) per transfer, and the reply holds only its fixed part.
    uint8_t *inData = nullptr;
    UsbfsArea *inArea = in && oneUrb && length >= IN_AREA_MINIMUM
                            ? Usbfs_takeArea(Message_address(request), connId, length, &inData)
                            : nullptr;
    ReplyShape replyShape = shape;
    if (inArea)
        replyShape.fullPayload = shape.fixedPayload;
    TransferContext *context = newContext(connId, request, replyShape, bytes + BULK_OUT_DATA,
                                          in || held || area ? 0 : length, in && oneUrb && !inArea ? length : 0);
    if (!context) {
        TCPServer_giveBackRequestBuffer(connId, held);
        Usbfs_giveBackArea(static_cast<UsbfsArea *>(area));
        Usbfs_giveBackArea(inArea);
        return;
    }
    const uint8_t *outData = area ? outInArea : held ? static_cast<const uint8_t *>(held) + BULK_OUT_DATA : context->outCopy;
    context->request = held;
    context->outArea = static_cast<UsbfsArea *>(area);
    context->inArea = inArea;
    context->inData = inData;
    context->inLength = inArea ? length : 0;
    uint8_t *inBuffer = inArea ? inData : in ? Message_bytes(context->reply) + BULK_REPLY_DATA : nullptr;
    DeviceManager_submitTransfer(Message_address(request), endpoint, bytes[BULK_FLAGS], urbType, length, outData,
                                 inBuffer, context, connId, Protocol_bulkTransferDone);
}

} // namespace

void Protocol_bulkTransferDone(void *arg, int32_t status, int32_t actualLength, int32_t, int32_t, uint16_t connId)
{
    TransferContext *context = static_cast<TransferContext *>(arg);
    uint8_t *reply = Message_bytes(context->reply);
    Message_putU32(reply, BULK_REPLY_STATUS, (uint32_t)(status < 0 ? status : actualLength));
    // Only what the device delivered goes out; never what the heap or the area held before.
    uint32_t uncleared = context->inArea ? context->inLength : context->unclearedData;
    if (uncleared > 0) {
        uint8_t *data = context->inArea ? context->inData : reply + BULK_REPLY_DATA;
        uint32_t kept = status < 0 || actualLength < 0 ? 0 : (uint32_t)actualLength;
        if (kept > uncleared)
            kept = uncleared;
        memset(data + kept, 0, uncleared - kept);
    }
    finish(context, connId);
}

void Protocol_onIsoTransfer(uint16_t connId, const Message *request, uint8_t)
{
    const uint8_t *bytes = Message_bytes(request);
    uint8_t endpoint = bytes[ISO_ENDPOINT];
    uint32_t total = Message_getU32(bytes, ISO_TOTAL_LENGTH);
    uint32_t packets = Message_getU32(bytes, ISO_PACKET_COUNT);
    bool in = (endpoint & USB_DIR_IN) != 0;
    uint64_t descriptorBytes = (uint64_t)packets * ISO_DESCRIPTOR_SIZE;
    ReplyShape shape = {MSG_ISO_TRANSFER_REPLY, ISO_REPLY_FIXED,
                        ISO_REPLY_FIXED + descriptorBytes + (in ? (uint64_t)total : 0), ISO_REPLY_STATUS};

    if (!HolderGate_admits(connId, request)) {
        sendStatusReply(connId, request, shape, -ENODEV);
        return;
    }
    uint64_t needed = ISO_TRANSFER_FIXED_PAYLOAD + descriptorBytes + (in ? 0 : (uint64_t)total);
    bool sane = packets <= ISO_TRANSFER_MAX_PACKETS && Message_payloadLength(request) >= needed &&
                fitsInMessage(shape.fullPayload);
    // Only now are the descriptors known to be in the message. Packets longer in sum than
    // the data would make the back end write past the reply or read past the OUT copy.
    uint64_t sum = 0;
    for (uint32_t p = 0; sane && p < packets; p++)
        sum += Message_getU32(bytes, ISO_PACKETS + p * ISO_DESCRIPTOR_SIZE);
    if (!sane || sum > total) {
        sendStatusReply(connId, request, shape, -EINVAL);
        return;
    }
    if (packets == 0) {
        // Nothing to submit: the reply goes out as built, every field 0.
        sendStatusReply(connId, request, shape, 0);
        return;
    }
    TransferContext *context = newContext(connId, request, shape, bytes + ISO_PACKETS,
                                          (size_t)descriptorBytes + (in ? 0 : total));
    if (!context)
        return;
    uint8_t *reply = Message_bytes(context->reply);
    Usbfs_submitIso(Message_address(request), endpoint, (uint16_t)packets, total,
                    in ? nullptr : context->outCopy + descriptorBytes,
                    in ? reply + ISO_REPLY_PACKETS + descriptorBytes : nullptr, reply + ISO_REPLY_PACKETS,
                    context->outCopy, context, connId, Protocol_isoTransferDone);
}

void Protocol_isoTransferDone(void *arg, int32_t status, int32_t actualLength, int32_t errorCount, int32_t zero,
                              uint16_t connId)
{
    TransferContext *context = static_cast<TransferContext *>(arg);
    uint8_t *reply = Message_bytes(context->reply);
    Message_putU32(reply, ISO_REPLY_STATUS, (uint32_t)(status < 0 ? status : actualLength));
    Message_putU32(reply, ISO_REPLY_ERRORS, (uint32_t)errorCount);
    Message_putU32(reply, ISO_REPLY_ZERO, (uint32_t)zero);
    finish(context, connId);
}
