// The device, endpoint and hub request handlers: each checks the holder, builds its reply
// at once and hands the operation to the device manager, whose completion fills in the
// result and sends the reply.
#include "protocol/device_requests.h"

#include "devices/device_ops.h"
#include "protocol/client_warnings.h"
#include "protocol/holder_gate.h"
#include "runtime/log.h"
#include "server/tcp_server.h"
#include "usb/usbfs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace {

constexpr uint8_t USB_DIR_IN = 0x80;

constexpr size_t REQUEST_ENDPOINT = 33;   // u32
constexpr size_t REQUEST_PORT_POWER = 33; // u8, nonzero on
constexpr size_t SET_CONFIG_VALUE = 33;   // u8
constexpr size_t SET_CONFIG_COUNT = 34;   // u8 number of interfaces
constexpr size_t SET_CONFIG_ALTS = 35;    // one byte per interface
// The setup packet takes 1+1+2+2+2 = 8 bytes from offset 33, so the OUT data that follows it
// starts at 41.
constexpr size_t HUB_SETUP = 33;          // bmRequestType, bRequest, wValue, wIndex, wLength
constexpr size_t HUB_OUT_DATA = 41;

// The i32 result fills reply bytes 33 to 36, so a port status or hub IN data starts at 37.
constexpr size_t REPLY_RESULT = 33;      // i32
constexpr size_t REPLY_PORT_STATUS = 37; // u16 wPortStatus
constexpr size_t REPLY_HUB_DATA = 37;
// The payload is 4 bytes for the result alone and 6 when the u16 port status follows it; hub IN
// replies add wLength to the 4.
constexpr uint32_t REPLY_PAYLOAD = 4;
constexpr uint32_t PORT_STATUS_REPLY_PAYLOAD = 6;

// Most reply types are the request type plus one; the listed cases are the exceptions.
uint8_t replyType(uint8_t requestType)
{
    switch (requestType) {
    case MSG_ABORT_CLEAR_RESET:
        return MSG_ABORT_CLEAR_RESET_REPLY;
    // A set configuration is answered with the reset-device reply type.
    case MSG_SET_CONFIGURATION:
        return MSG_RESET_DEVICE_REPLY;
    default:
        return static_cast<uint8_t>(requestType + 1);
    }
}

// Answers a request that is not performed, with its reply type and a negative result.
void refuse(uint16_t connId, const Message *request, uint32_t payload, int result)
{
    // The caller picks the payload size, which must be at least REPLY_PAYLOAD so that the i32
    // result at offset 33 fits.
    Message *reply = Message_newReply(request, replyType(Message_type(request)), payload);
    if (!reply) {
        Log_print(LOG_ERR, "Error, no memory for the reply to a request of type %d from connection %u",
                  Message_type(request), connId);
        return;
    }
    Message_putU32(Message_bytes(reply), REPLY_RESULT, static_cast<uint32_t>(result));
    TCPServer_send(connId, reply);
}

// The holder gate; false when the request was answered already (-ENODEV). It comes before
// any other check, so that what a client that holds nothing sends costs no log line.
bool admitted(uint16_t connId, const Message *request, uint32_t replyPayload)
{
    if (HolderGate_admits(connId, request))
        return true;
    refuse(connId, request, replyPayload, -ENODEV);
    return false;
}

// The context with its reply; NULL when the request was answered already (no memory).
template <class Context> Context *newContext(uint16_t connId, const Message *request, uint32_t replyPayload)
{
    // calloc zeroes the context, so a HubRequestContext's outCopy stays null unless an OUT copy is
    // made, and Protocol_hubRequestDone can free it either way.
    Context *context = static_cast<Context *>(calloc(1, sizeof(Context)));
    if (context)
        context->reply = Message_newReply(request, replyType(Message_type(request)), replyPayload);
    if (context && context->reply) {
        context->connId = connId;
        return context;
    }
    // Reached when either allocation failed. free of null does nothing, so both cases share this
    // path, and the client still gets an -ENOMEM answer.
    free(context);
    refuse(connId, request, REPLY_PAYLOAD, -ENOMEM);
    return nullptr;
}

// The holder gate, and the context with its reply; NULL when the request was answered
// already (not the holder, or no memory).
template <class Context> Context *begin(uint16_t connId, const Message *request, uint32_t replyPayload)
{
    // The gate runs first, so a client that is not the holder is answered -ENODEV before any
    // memory is taken.
    return admitted(connId, request, replyPayload) ? newContext<Context>(connId, request, replyPayload) : nullptr;
}

// Shared by every completion: it writes the result into the prepared reply and hands the reply to
// TCPServer_send. The caller frees only the context afterwards.
template <class Context> void sendResult(Context *context, int result)
{
    Message_putU32(Message_bytes(context->reply), REPLY_RESULT, static_cast<uint32_t>(result));
    TCPServer_send(context->connId, context->reply);
}

uint32_t endpointOf(const Message *request)
{
    return Message_getU32(Message_bytes(request), REQUEST_ENDPOINT);
}

using EndpointOperation = void (*)(uint32_t address, uint32_t endpoint, OpCompletion done, void *context,
                                   uint16_t connId);

// Common path for the three single-endpoint operations: the endpoint comes from offset 33, and
// Protocol_statusDone reports the result.
void endpointRequest(uint16_t connId, const Message *request, EndpointOperation operation)
{
    ReplyContext *context = begin<ReplyContext>(connId, request, REPLY_PAYLOAD);
    if (context)
        operation(Message_address(request), endpointOf(request), Protocol_statusDone, context, connId);
}

} // namespace

// Completion for operations whose reply carries only a result; the context is freed once the reply
// is sent.
void Protocol_statusDone(int result, void *arg)
{
    ReplyContext *context = static_cast<ReplyContext *>(arg);
    sendResult(context, result);
    free(context);
}

// getPortStatus was given &context->portStatus to fill. The value is copied to offset 37 before
// the result, so the 6-byte reply carries both.
void Protocol_portStatusDone(int result, void *arg)
{
    ReplyContext *context = static_cast<ReplyContext *>(arg);
    Message_putU16(Message_bytes(context->reply), REPLY_PORT_STATUS, context->portStatus);
    sendResult(context, result);
    free(context);
}

void Protocol_onGetPortStatus(uint16_t connId, const Message *request, uint8_t)
{
    ReplyContext *context = begin<ReplyContext>(connId, request, PORT_STATUS_REPLY_PAYLOAD);
    if (context)
        DeviceManager_getPortStatus(Message_address(request), &context->portStatus, Protocol_portStatusDone, context,
                                    connId);
}

void Protocol_onResetDevice(uint16_t connId, const Message *request, uint8_t)
{
    ReplyContext *context = begin<ReplyContext>(connId, request, REPLY_PAYLOAD);
    if (context)
        DeviceManager_reset(Message_address(request), Protocol_statusDone, context, connId);
}

void Protocol_onClearHalt(uint16_t connId, const Message *request, uint8_t)
{
    endpointRequest(connId, request, DeviceManager_clearHalt);
}

void Protocol_onResetEndpoint(uint16_t connId, const Message *request, uint8_t)
{
    endpointRequest(connId, request, DeviceManager_resetEndpoint);
}

void Protocol_onAbortEndpoint(uint16_t connId, const Message *request, uint8_t)
{
    endpointRequest(connId, request, DeviceManager_abortEndpoint);
}

void Protocol_onSetPortPower(uint16_t connId, const Message *request, uint8_t)
{
    ReplyContext *context = begin<ReplyContext>(connId, request, REPLY_PAYLOAD);
    // Any nonzero byte turns power on and is passed as 1; zero passes 0.
    if (context)
        DeviceManager_setPortPower(Message_address(request), Message_bytes(request)[REQUEST_PORT_POWER] != 0 ? 1 : 0,
                                   Protocol_statusDone, context, connId);
}

void Protocol_setConfigurationDone(int result, void *arg)
{
    SetConfigurationContext *context = static_cast<SetConfigurationContext *>(arg);
    sendResult(context, result);
    free(context);
}

void Protocol_onSetConfiguration(uint16_t connId, const Message *request, uint8_t)
{
    const uint8_t *bytes = Message_bytes(request);
    // count is what the client named and goes into the log lines. used is the number of alternate
    // settings actually required and applied, capped at the maximum.
    uint8_t count = bytes[SET_CONFIG_COUNT];
    uint8_t used = count;
    // Only 16 alternate settings fit in the request's layout and the operation.
    if (used > SET_CONFIGURATION_MAX_INTERFACES)
        used = SET_CONFIGURATION_MAX_INTERFACES;
    if (!admitted(connId, request, REPLY_PAYLOAD))
        return;
    // Only the used bytes must be present. If the maximum is 16 and count is 20, a payload of the
    // fixed part plus 16 bytes passes, and the four extra names only cause the warning below.
    if (Message_payloadLength(request) < SET_CONFIGURATION_FIXED_PAYLOAD + used) {
        if (ClientWarnings_shouldLog(connId, CLIENT_WARNING_SET_CONFIGURATION))
            Log_print(LOG_WARNING, "Warning, set configuration for device %u from connection %u names %u interfaces "
                      "but carries %u alternate settings", Message_address(request), connId, count,
                      Message_payloadLength(request) - SET_CONFIGURATION_FIXED_PAYLOAD);
        refuse(connId, request, REPLY_PAYLOAD, -EINVAL);
        return;
    }
    // The context is built only after the length check, so a refused request allocates nothing.
    SetConfigurationContext *context = newContext<SetConfigurationContext>(connId, request, REPLY_PAYLOAD);
    if (!context)
        return;
    if (count > SET_CONFIGURATION_MAX_INTERFACES &&
        ClientWarnings_shouldLog(connId, CLIENT_WARNING_TOO_MANY_INTERFACES))
        Log_print(LOG_WARNING, "Warning, set configuration for device %u names %u interfaces, only the first %u are set",
                  Message_address(request), count, SET_CONFIGURATION_MAX_INTERFACES);
    // The settings are copied into the context, so the operation reads them from memory that lasts
    // until Protocol_setConfigurationDone frees it.
    memcpy(context->altSettings, bytes + SET_CONFIG_ALTS, used);
    DeviceManager_setConfiguration(Message_address(request), bytes[SET_CONFIG_VALUE], used, context->altSettings,
                                   Protocol_setConfigurationDone, context, connId);
}

// Abort, clear halt and reset endpoint run one after another, each started from the previous
// step's completion with the same context; the step results are not looked at.
void Protocol_chainClearHalt(int, void *arg)
{
    ChainContext *context = static_cast<ChainContext *>(arg);
    DeviceManager_clearHalt(context->address, context->endpoint, Protocol_chainResetEndpoint, context,
                            context->connId);
}

void Protocol_chainResetEndpoint(int, void *arg)
{
    ChainContext *context = static_cast<ChainContext *>(arg);
    DeviceManager_resetEndpoint(context->address, context->endpoint, Protocol_chainDone, context, context->connId);
}

void Protocol_chainDone(int, void *arg)
{
    ChainContext *context = static_cast<ChainContext *>(arg);
    // The reply always reports 0, whatever the three steps returned.
    sendResult(context, 0);
    free(context);
}

void Protocol_onAbortClearReset(uint16_t connId, const Message *request, uint8_t)
{
    ChainContext *context = begin<ChainContext>(connId, request, REPLY_PAYLOAD);
    if (!context)
        return;
    context->address = Message_address(request);
    context->endpoint = endpointOf(request);
    // First step; Protocol_chainClearHalt continues the chain when it completes.
    DeviceManager_abortEndpoint(context->address, context->endpoint, Protocol_chainClearHalt, context, connId);
}

void Protocol_hubRequestDone(int result, void *arg)
{
    HubRequestContext *context = static_cast<HubRequestContext *>(arg);
    sendResult(context, result);
    // outCopy is null for IN requests and for a zero wLength, which free accepts.
    free(context->outCopy);
    free(context);
}

void Protocol_onHubRequest(uint16_t connId, const Message *request, uint8_t)
{
    const uint8_t *bytes = Message_bytes(request);
    auto [bmRequestType, bRequest, wValue, wIndex, wLength] = Message_getSetup(bytes, HUB_SETUP);
    // in decides the reply size: an IN request reserves wLength bytes after the result, for
    // example 4 + 18 = 22 for an 18-byte read.
    bool in = (bmRequestType & USB_DIR_IN) != 0;
    if (!admitted(connId, request, REPLY_PAYLOAD + (in ? wLength : 0)))
        return;
    // The hub is not the client's: other devices hang from it, the machine's own among them.
    if (Usbfs_refusesHubRequest(Message_address(request), bmRequestType, bRequest, wValue)) {
        if (ClientWarnings_shouldLog(connId, CLIENT_WARNING_HUB_REQUEST_TYPE))
            Log_print(LOG_WARNING, "Warning, connection %u is refused a hub request (bmRequestType 0x%02x, "
                      "bRequest %u, wValue 0x%04x) for device %u, only its own port's requests, the hub's status "
                      "and descriptor and CLEAR_TT_BUFFER for its own address reach the hub", connId, bmRequestType,
                      bRequest, wValue, Message_address(request));
        // A refused IN request still gets a reply of the size it asked for.
        refuse(connId, request, REPLY_PAYLOAD + (in ? wLength : 0), -EPERM);
        return;
    }
    // Only OUT requests carry data. The sum is widened to 64 bits so that the fixed part plus
    // wLength cannot wrap before the comparison.
    if (!in && Message_payloadLength(request) < uint64_t{HUB_REQUEST_FIXED_PAYLOAD} + wLength) {
        if (ClientWarnings_shouldLog(connId, CLIENT_WARNING_HUB_REQUEST))
            Log_print(LOG_WARNING, "Warning, hub request for device %u from connection %u announces %u bytes but "
                      "carries %u", Message_address(request), connId, wLength,
                      Message_payloadLength(request) - HUB_REQUEST_FIXED_PAYLOAD);
        // in is false here, so REPLY_PAYLOAD is the size this reply would have had anyway.
        refuse(connId, request, REPLY_PAYLOAD, -EINVAL);
        return;
    }
    HubRequestContext *context = newContext<HubRequestContext>(connId, request, REPLY_PAYLOAD + (in ? wLength : 0));
    if (!context)
        return;
    // The OUT data is copied out of the request, so the operation can use it until its completion
    // frees the copy.
    if (!in && wLength > 0) {
        context->outCopy = static_cast<uint8_t *>(malloc(wLength));
        if (!context->outCopy) {
            // The reply was never sent, so it is freed together with the context before a new
            // reply answers -ENOMEM.
            Message_free(context->reply);
            free(context);
            refuse(connId, request, REPLY_PAYLOAD, -ENOMEM);
            return;
        }
        memcpy(context->outCopy, bytes + HUB_OUT_DATA, wLength);
    }
    // IN data is written straight into the reply after the result, at offset 37; OUT requests pass
    // no reply buffer.
    DeviceManager_hubRequest(Message_address(request), bmRequestType, bRequest, wValue, wIndex, wLength,
                             context->outCopy, in ? Message_bytes(context->reply) + REPLY_HUB_DATA : nullptr,
                             Protocol_hubRequestDone, context, connId);
}
