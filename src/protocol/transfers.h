// Transfer requests and their completions: control, bulk and interrupt, and isochronous
// transfers from a client's drivers, performed on the device that the client holds.
#pragma once

#include "server/message.h"

#include <cstdint>

struct UsbfsArea;

// Payload bytes read at fixed offsets before the declared sizes are known; a shorter
// request is dropped by the dispatcher.
constexpr uint32_t CONTROL_TRANSFER_FIXED_PAYLOAD = 16;
constexpr uint32_t BULK_TRANSFER_FIXED_PAYLOAD = 13;
constexpr uint32_t ISO_TRANSFER_FIXED_PAYLOAD = 17;
// The back end takes the isochronous packet count as 16 bits.
constexpr uint32_t ISO_TRANSFER_MAX_PACKETS = 65535;

// What lives from a transfer's handler to its completion, kept in the block of its reply
// (behind the message) and freed when the reply is. The reply is built whole by the
// handler; the back end writes IN data (and isochronous packet results) straight into it.
struct TransferContext {
    // OUT data (control, bulk), or the packet descriptors followed by any OUT data
    // (isochronous); the URBs point into it until the completion.
    uint8_t *outCopy;
    // The received request itself when its buffer could be taken from the connection;
    // the OUT data then stays where it arrived and outCopy is NULL.
    void *request;
    // The device's mapped area into which the connection received the OUT data, when it
    // did; outCopy and request are then NULL.
    UsbfsArea *outArea;
    Message *reply;
    // Bulk IN replies are not cleared in advance: the data beyond what the device wrote is
    // cleared at the completion. 0 when the reply came cleared.
    uint32_t unclearedData;
    // The device's mapped area into which usbfs writes the IN data (inLength bytes at
    // inData), when one could be taken: the reply then holds its fixed part only, and the
    // data is sent from the area behind it.
    UsbfsArea *inArea;
    uint8_t *inData;
    uint32_t inLength;
};

// The handlers run on the connection's receive thread. Control and isochronous transfers
// are submitted from there, bulk and interrupt transfers through the device's operation
// queue (from there too while the device's worker is idle). A
// request from a connection that does not hold the device, or whose sizes do not agree
// with its payload or exceed what a reply can carry, or a bulk request whose URB type is
// neither bulk nor interrupt, is answered at once with its normal reply type and a
// negative status, and nothing reaches the device.
void Protocol_onControlTransfer(uint16_t connId, const Message *request, uint8_t type);
void Protocol_onBulkTransfer(uint16_t connId, const Message *request, uint8_t type);
void Protocol_onIsoTransfer(uint16_t connId, const Message *request, uint8_t type);

// Lets the replies of transfers that a reaper completes in one wake-up leave together
// (in one write when the connection's socket takes them). Called at initialisation.
void Protocol_joinTransferReplies(void);
// Lets the connections receive the OUT data of bulk and interrupt requests into mapped
// areas of their devices (TCPServer_setOutDataAreas), and carries out the requests whose
// data arrived so (OutDataAreas::dispatch). Called at initialisation.
void Protocol_receiveOutDataInAreas(void);

// The completions (usb/usbfs.h TransferCompletion): fill the status and lengths into the
// reply, send it and free the context. Called once per submitted transfer on a thread of
// the back end.
void Protocol_controlTransferDone(void *context, int32_t status, int32_t actualLength, int32_t errorCount,
                                  int32_t zero, uint16_t connId);
void Protocol_bulkTransferDone(void *context, int32_t status, int32_t actualLength, int32_t errorCount,
                               int32_t zero, uint16_t connId);
void Protocol_isoTransferDone(void *context, int32_t status, int32_t actualLength, int32_t errorCount, int32_t zero,
                              uint16_t connId);
