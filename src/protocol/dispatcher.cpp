/*
 * Routes each client message to its handler through a table indexed by message type. Protocol_init
 * fills the table from kHandlers, then starts the module's lists and workers.
 * Protocol_attachToServer hands the server init, shutdown and dispatch as one protocol. The table
 * must be filled before the first connection, because Protocol_dispatch reads it without a lock.
 * Dispatch drops unknown types and payloads shorter than the registered minimum, with warnings
 * limited per connection through ClientWarnings, and otherwise calls the handler on the calling
 * thread.
 */
#include "protocol/protocol.h"

#include "protocol/admin.h"
#include "protocol/client_id_map.h"
#include "protocol/client_warnings.h"
#include "protocol/device_requests.h"
#include "protocol/hello.h"
#include "protocol/nickname.h"
#include "protocol/transfers.h"
#include "runtime/log.h"
#include "server/tcp_server.h"

#include <syslog.h>

namespace {

// Written once by Protocol_registerHandlers before the first connection exists and read
// without a lock afterwards.
MessageHandlerEntry handlerTable[MESSAGE_HANDLER_COUNT];

// minimumPayload is checked against the message's payload length before the handler runs, so a
// handler can read its fixed offsets without checking the length itself.
struct HandlerRegistration {
    uint8_t type;
    MessageHandler handler;
    uint32_t minimumPayload;
};

// Every client type with a handler, and how many payload bytes the handler reads at
// fixed offsets. Handlers of later features add their lines here.
const HandlerRegistration kHandlers[] = {
    {MSG_HELLO, Protocol_onHello, 0},
    {MSG_ECHO, Protocol_onEcho, 0},
    {MSG_NULL, Protocol_onNull, 0},
    {MSG_CONTROL_TRANSFER, Protocol_onControlTransfer, CONTROL_TRANSFER_FIXED_PAYLOAD},
    {MSG_PONG, Protocol_onPong, 0},
    {MSG_BULK_TRANSFER, Protocol_onBulkTransfer, BULK_TRANSFER_FIXED_PAYLOAD},
    {MSG_GET_PORT_STATUS, Protocol_onGetPortStatus, 0},
    {MSG_RESET_DEVICE, Protocol_onResetDevice, 0},
    {MSG_CLEAR_HALT, Protocol_onClearHalt, ENDPOINT_REQUEST_PAYLOAD},
    {MSG_RESET_ENDPOINT, Protocol_onResetEndpoint, ENDPOINT_REQUEST_PAYLOAD},
    {MSG_ABORT_ENDPOINT, Protocol_onAbortEndpoint, ENDPOINT_REQUEST_PAYLOAD},
    {MSG_BLANK_QUERY, Protocol_onBlankQuery, 0},
    {MSG_LIST_DEVICES, Protocol_onListDevices, 0},
    {MSG_BIND_DEVICE, Protocol_onBindDevice, 0},
    {MSG_UNBIND_DEVICE, Protocol_onUnbindDevice, 0},
    {MSG_ISO_TRANSFER, Protocol_onIsoTransfer, ISO_TRANSFER_FIXED_PAYLOAD},
    {MSG_SET_PORT_POWER, Protocol_onSetPortPower, PORT_POWER_PAYLOAD},
    {MSG_ABORT_CLEAR_RESET, Protocol_onAbortClearReset, ENDPOINT_REQUEST_PAYLOAD},
    {MSG_SET_CONFIGURATION, Protocol_onSetConfiguration, SET_CONFIGURATION_FIXED_PAYLOAD},
    {MSG_HUB_REQUEST, Protocol_onHubRequest, HUB_REQUEST_FIXED_PAYLOAD},
    {MSG_SET_NICKNAME, Protocol_onSetNickname, SET_NICKNAME_FIXED_PAYLOAD},
    {MSG_RENAME_SERVER, Protocol_onRenameServer, 0},
    {MSG_RELAY, Protocol_onRelay, RELAY_FIXED_PAYLOAD},
    {MSG_CUSTOM_EVENT, Protocol_onCustomEvent, 0},
    {MSG_IGNORE_DEVICE, Protocol_onIgnoreDevice, IGNORE_DEVICE_PAYLOAD},
    {MSG_ADD_REVERSE_CLIENT, Protocol_onAddReverseClient, 0},
    {MSG_REMOVE_REVERSE_CLIENT, Protocol_onRemoveReverseClient, 0},
    {MSG_GET_REVERSE_CLIENTS, Protocol_onGetReverseClients, 0},
    {MSG_IGNORED, Protocol_ignoreMessage, 0},
    {MSG_SET_DEVICE_PASSWORD, Protocol_onSetDevicePassword, 0},
};

const TCPServerProtocol clientProtocol = {Protocol_init, Protocol_shutdown, Protocol_dispatch};

// The lists the module owns (client ids, nicknames, bind queue), the nickname worker, the
// bind/unbind processing thread and the rename worker.
bool startModuleState(void)
{
    ClientIdMap_load();
    // The && stops at the first start that fails, so later workers are not started and
    // Protocol_init returns 0.
    return Nickname_start() && BindRequests_start() && ServerRename_start();
}

void stopModuleState(void)
{
    ServerRename_stop();
    ClientIdMap_free();
    BindRequests_stop();
    Nickname_stop();
}

} // namespace

void Protocol_registerHandlers(void)
{
    // Clearing every slot first means any type missing from kHandlers keeps a null handler, which
    // dispatch treats as unknown; calling this again starts from the same empty table.
    for (auto &entry : handlerTable)
        entry = MessageHandlerEntry{nullptr, 0};
    for (const auto &registration : kHandlers)
        Protocol_registerHandler(registration.type, registration.handler, registration.minimumPayload);
}

void Protocol_registerHandler(uint8_t type, MessageHandler handler, uint32_t minimumPayload)
{
    // A type at or past MESSAGE_HANDLER_COUNT is ignored without notice; a second registration of
    // the same type replaces the first.
    if (type < MESSAGE_HANDLER_COUNT)
        handlerTable[type] = MessageHandlerEntry{handler, minimumPayload};
}

const MessageHandlerEntry *Protocol_handlerEntry(uint8_t type)
{
    if (type >= MESSAGE_HANDLER_COUNT)
        return nullptr;
    return &handlerTable[type];
}

int Protocol_init(void)
{
    Protocol_registerHandlers();
    Protocol_joinTransferReplies();
    Protocol_receiveOutDataInAreas();
    // Returns 1 only when every module start succeeded.
    return startModuleState() ? 1 : 0;
}

void Protocol_shutdown(void)
{
    stopModuleState();
}

void Protocol_dispatch(uint16_t connId, const Message *message)
{
    uint8_t type = Message_type(message);
    const MessageHandlerEntry *entry = Protocol_handlerEntry(type);
    // Both an out-of-range type and an empty slot end here; the message is dropped with no reply.
    if (!entry || !entry->handler) {
        if (ClientWarnings_shouldLog(connId, CLIENT_WARNING_UNKNOWN_TYPE))
            Log_print(LOG_WARNING, "Warning, this server has received an unknown message of type %d", type);
        return;
    }
    uint32_t payloadLength = Message_payloadLength(message);
    // For example, a MSG_CLEAR_HALT carrying 3 payload bytes is under ENDPOINT_REQUEST_PAYLOAD
    // (4), so it is dropped without reply and its handler never runs.
    if (payloadLength < entry->minimumPayload) {
        if (ClientWarnings_shouldLog(connId, CLIENT_WARNING_SHORT_PAYLOAD))
            Log_print(LOG_WARNING, "Warning, message of type %d dropped: its payload of %u bytes is shorter than %u bytes",
                      type, payloadLength, entry->minimumPayload);
        return;
    }
    entry->handler(connId, message, type);
}

void Protocol_attachToServer(void)
{
    TCPServer_setProtocol(&clientProtocol);
    // ClientWarnings_connectionEnded is registered as the connection-end callback of the same
    // warning module that dispatch consults.
    TCPServer_setConnectionEnd(ClientWarnings_connectionEnded);
}
