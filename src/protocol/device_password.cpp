// The device-password request: a client gives the password it will need for a device's
// next bind on this connection.
#include "protocol/protocol.h"

#include "devices/passwords.h"
#include "devices/message_builders.h"
#include "server/tcp_server.h"

void Protocol_onSetDevicePassword(uint16_t connId, const Message *request, uint8_t)
{
    const uint8_t *bytes = Message_bytes(request);
    uint32_t address = Message_getU32(bytes, MESSAGE_ADDRESS_OFFSET);
    // The receive thread has checked that the payload length's bytes are all there; the
    // device manager refuses a text longer than a password may be.
    DeviceManager_setPassword(connId, address, Message_payloadLength(request),
                              reinterpret_cast<const char *>(bytes + MESSAGE_HEADER_SIZE));
    // Acknowledged whatever was stored: a refused password is only logged.
    Message *ack = Message_newPasswordAck(address);
    if (ack)
        TCPServer_send(connId, ack);
}
