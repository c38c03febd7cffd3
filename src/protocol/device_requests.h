// Device, endpoint and hub requests: halts, endpoint resets and aborts, device reset,
// configuration, port status and power, and hub-class requests on the device's port.
#pragma once

#include "server/message.h"

#include <cstdint>

// Payload bytes each handler reads at fixed offsets (shorter requests are dropped by the
// dispatcher). A set-configuration request then carries one alternate setting per
// interface (at most 16 are read), and an OUT hub request its wLength data bytes.
constexpr uint32_t ENDPOINT_REQUEST_PAYLOAD = 4; // u32 endpoint address
constexpr uint32_t PORT_POWER_PAYLOAD = 1;
constexpr uint32_t SET_CONFIGURATION_FIXED_PAYLOAD = 2;
constexpr uint32_t HUB_REQUEST_FIXED_PAYLOAD = 8;
constexpr uint8_t SET_CONFIGURATION_MAX_INTERFACES = 16;

// What lives from a handler to its completion; allocated zero-filled by the handler and
// freed by the completion.
struct ReplyContext {
    Message *reply;
    uint16_t connId;
    uint16_t portStatus; // written by the port-status job before the completion runs
};

struct SetConfigurationContext {
    Message *reply;
    uint16_t connId;
    uint8_t altSettings[SET_CONFIGURATION_MAX_INTERFACES]; // read later on the device's worker
};

struct ChainContext {
    Message *reply;
    uint16_t connId;
    uint32_t address;
    uint32_t endpoint;
};

struct HubRequestContext {
    Message *reply;
    uint16_t connId;
    uint8_t *outCopy; // the OUT data, or NULL
};

// Handlers, on the connection's receive thread; each returns without waiting. A request
// from a connection that does not hold the device is answered at once with its normal
// reply type and -ENODEV.
void Protocol_onGetPortStatus(uint16_t connId, const Message *request, uint8_t type);
void Protocol_onResetDevice(uint16_t connId, const Message *request, uint8_t type);
void Protocol_onClearHalt(uint16_t connId, const Message *request, uint8_t type);
void Protocol_onResetEndpoint(uint16_t connId, const Message *request, uint8_t type);
void Protocol_onAbortEndpoint(uint16_t connId, const Message *request, uint8_t type);
void Protocol_onSetPortPower(uint16_t connId, const Message *request, uint8_t type);
void Protocol_onSetConfiguration(uint16_t connId, const Message *request, uint8_t type);
void Protocol_onAbortClearReset(uint16_t connId, const Message *request, uint8_t type);
void Protocol_onHubRequest(uint16_t connId, const Message *request, uint8_t type);

// Completions (OpCompletion), each called once per request.
void Protocol_statusDone(int result, void *context);
void Protocol_portStatusDone(int result, void *context);
void Protocol_setConfigurationDone(int result, void *context);
void Protocol_chainClearHalt(int result, void *context);
void Protocol_chainResetEndpoint(int result, void *context);
void Protocol_chainDone(int result, void *context);
void Protocol_hubRequestDone(int result, void *context);
