// Builders of the messages the server sends of its own accord or for another subsystem.
// Each returns a new zero-filled message owned by the caller (normally handed straight
// to the send interface, which takes ownership).
#pragma once

#include "server/message.h"
#include "usb/usb_device.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

constexpr uint32_t DEVICE_INFO_PAYLOAD = 499;
constexpr uint32_t BIND_RESULT_PAYLOAD = 65878;
constexpr uint32_t SERVER_RENAMED_PAYLOAD = 169;
constexpr size_t SERVER_NAME_FIELD = 128;

Message *Message_newDeviceInfo(uint32_t address, uint16_t vendorId, uint16_t productId, uint8_t state,
                               const char *manufacturer, const char *product, const char *serial,
                               const uint8_t *descriptors, const uint8_t *holderUuid,
                               const struct sockaddr_storage *holderAddress, const char *holderClientId,
                               const char *holderClientInfo, const Message *request);
Message *Message_newDeviceUnbound(uint32_t address, bool kicked);
Message *Message_newBindResult(uint32_t address, uint8_t speed, const uint8_t *descriptors, const char *serial,
                               const char *product, int32_t result);
Message *Message_newText(const char *text);
Message *Message_newServerRenamed(void);
Message *Message_newReverseClients(void);
Message *Message_newPasswordAck(uint32_t address);

// Fills a 128-byte field with the server's name: ServerName, "$HOSTNAME$" for the host name.
void Message_fillServerName(uint8_t field[SERVER_NAME_FIELD]);
